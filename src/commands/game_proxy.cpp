#include "commands/game_proxy.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <deque>
#include <functional>
#include <future>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "commands/proxy_connections.hpp"
#include "commands/proxy_forward.hpp"
#include "commands/proxy_upstream.hpp"
#include "common/http_client.hpp"
#include "common/http_text.hpp"
#include "common/io_context.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "game_state/game_state.hpp"

namespace sorvel {

Guarded<std::shared_ptr<ProxyServer>> PROXY_HANDLE;
Guarded<std::shared_ptr<AppHandle>> APP_HANDLE;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

// Answers up to this size may be taken by the tracker on the io context.
constexpr std::size_t kInlineCopy = 256 * 1024;

// The tracker's copies, one at a time and in the order they came, on the
// blocking pool: a presence update may block for seconds, and no thread of
// the io context may wait for it.
class TrackerQueue {
public:
    void post(std::function<void()> job) {
        {
            std::lock_guard lk(m_);
            jobs_.push_back(std::move(job));
            if (running_) return;
            running_ = true;
        }
        (void)rt::spawn_blocking([this] { drain(); });
    }

private:
    void drain() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lk(m_);
                if (jobs_.empty()) {
                    running_ = false;
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (...) {
                // A copy the tracker could not take is just not tracked.
            }
        }
    }
    std::mutex m_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;
};

TrackerQueue& tracker_queue() {
    static TrackerQueue* q = new TrackerQueue();
    return *q;
}

void announce_game_running() {
    std::lock_guard lk(APP_HANDLE.m);
    auto app = APP_HANDLE.value;
    if (!app) return;
    app->emit("game-running", "null");
    // Window operations wait for the window's thread: not on the io context.
    (void)rt::spawn_blocking([app] {
        if (auto w = app->window("main")) (void)w->minimize();
    });
}

using Clock = std::chrono::steady_clock;

using proxy::ConnectionTable;
using proxy::now_ns;
using proxy::Phase;
using proxy::Tracked;

struct Upstream {
    std::string base;
    std::shared_ptr<proxy::Upstream> client;
    std::shared_ptr<ConnectionTable> table;
};

// One request of the game: method, target and headers in one buffer kept
// across requests, the body beside them.
struct RequestStore {
    std::string arena;
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // method, target, then name, value, ...
    proxy::Fields fields;
    std::string body;
    bhttp::verb verb = bhttp::verb::unknown;
    unsigned version = 11;

    void clear() {
        arena.clear();
        spans.clear();
        fields.clear();
        body.clear();
    }
    void add(beast::string_view s) {
        spans.emplace_back(uint32_t(arena.size()), uint32_t(s.size()));
        arena.append(s.data(), s.size());
    }
    std::string_view part(std::size_t i) const {
        return std::string_view(arena).substr(spans[i].first, spans[i].second);
    }
    std::string_view method() const { return part(0); }
    std::string_view target() const { return part(1); }
};

class RequestParser final : public bhttp::basic_parser<true> {
public:
    explicit RequestParser(RequestStore& r) : r_(r) {}

private:
    void on_request_impl(bhttp::verb v, beast::string_view method, beast::string_view target, int version,
                         beast::error_code&) override {
        r_.verb = v;
        r_.version = unsigned(version);
        r_.add(method);
        r_.add(target);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
        r_.add(name);
        r_.add(value);
    }
    void on_header_impl(beast::error_code&) override {
        for (std::size_t i = 2; i + 1 < r_.spans.size(); i += 2) r_.fields.push_back({r_.part(i), r_.part(i + 1)});
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view b, beast::error_code&) override {
        r_.body.append(b.data(), b.size());
        return b.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, beast::error_code&) override {
        r_.body.append(b.data(), b.size());
        return b.size();
    }
    void on_finish_impl(beast::error_code&) override {}
    RequestStore& r_;
};

// A streamed answer's body goes to the game in pieces of about this size.
constexpr std::size_t kPiece = 64 * 1024;
// A buffer that grew larger than this for one answer is let go afterwards.
constexpr std::size_t kKeepCapacity = 1024 * 1024;
// A held body up to this size does not count against the bound of all
// connections together.
constexpr std::size_t kFreeHold = 64 * 1024;
// What one read from the server may add to a held body, at most.
constexpr std::size_t kReadAhead = 256 * 1024 + kPiece;

class Session final : public Tracked, public std::enable_shared_from_this<Session> {
public:
    Session(Socket socket, std::shared_ptr<Upstream> up) : stream_(std::move(socket)), up_(std::move(up)) {
        buf_.reserve(8 * 1024);
        expect(Phase::head, up_->table->limits.header_timeout);
    }
    ~Session() override {
        up_->table->leave(this);
        (void)up_->table->hold(held_, 0);
        up_->table->let_go_memory();
    }

    void start() {
        beast::error_code ec;
        stream_.non_blocking(true, ec);
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            self->begin_request();
            self->parse_head();
        });
    }

    void end_from_table() override {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            // An answer cut off here must not look whole to the game.
            self->close(self->phase.load(std::memory_order_relaxed) == Phase::writing || self->x_.answer_started);
        });
    }

private:
    // What one request and its answer decide; set afresh for each request.
    struct Exchange {
        bool keep_alive = true;
        bool head = false;             // HEAD: the answer carries no body
        bool answer_started = false;   // bytes of the server's answer have gone to the game
        proxy::Framing framing = proxy::Framing::length;
        const proxy::AnswerHead* answer = nullptr;
    };

    // What comes next once a write to the game is out.
    enum class Then : uint8_t { next_request, answered, piece_out, last_piece, request_body };

    void expect(Phase p, std::chrono::milliseconds within) {
        deadline.store(now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(within).count(),
                       std::memory_order_relaxed);
        phase.store(p, std::memory_order_relaxed);
    }

    // Every field of the earlier request starts anew, here and only here.
    void begin_request() {
        x_ = Exchange{};
        rq_.clear();
        parser_.emplace(rq_);
        parser_->header_limit(proxy::kHeaderLimit);
        parser_->body_limit(proxy::kBodyLimit);
        pq_.clear();
        path_.clear();
        query_.clear();
        body_.clear();
        piece_.clear();
        wire_.clear();
    }

    // Reads from the game into buf_. While a request is being answered this
    // watches for the game leaving; bytes that come meanwhile wait in buf_.
    // When the last read took all there was and a read has been waiting
    // ever since, it waits for the socket to be readable instead of trying
    // a read that would mostly find nothing (a system call per request).
    void read_more() {
        reading_ = true;
        if (!drained_) {
            drained_ = true;
            net::post(stream_.get_executor(), [self = shared_from_this()] { self->on_readable({}); });
            return;
        }
        stream_.async_wait(net::socket_base::wait_read,
                           [self = shared_from_this()](beast::error_code ec) { self->on_readable(ec); });
    }

    void on_readable(beast::error_code ec) {
        reading_ = false;
        if (closed_) return;
        std::size_t n = 0;
        if (!ec) {
            constexpr std::size_t kRead = 16 * 1024;
            n = stream_.read_some(buf_.prepare(kRead), ec);  // non-blocking
            if (ec == net::error::would_block || ec == net::error::try_again) {
                drained_ = true;
                return read_more();
            }
            drained_ = n < kRead;
        }
        on_read(ec, n);
    }

    bool in_request() const {
        const Phase p = phase.load(std::memory_order_relaxed);
        return p == Phase::busy || p == Phase::writing;
    }

    void on_read(beast::error_code ec, std::size_t n) {
        reading_ = false;
        if (closed_) return;
        buf_.commit(n);
        if (in_request()) {
            if (ec) close();  // the game has gone: so does its request
            drained_ = false;  // no read waits until the answer is out
            return;
        }
        if (ec) return close();  // a request cut short is not answered
        if (phase.load(std::memory_order_relaxed) == Phase::idle) expect(Phase::head, up_->table->limits.header_timeout);
        if (parser_->is_header_done()) return parse_body();
        parse_head();
    }

    void next_request() {
        if (!x_.keep_alive) return close();
        begin_request();
        if (buf_.size() > 0) {
            expect(Phase::head, up_->table->limits.header_timeout);
            return parse_head();
        }
        expect(Phase::idle, up_->table->limits.idle_timeout);
        if (!reading_) read_more();  // else the watch is already waiting
    }

    void parse_head() {
        if (buf_.size() > 0) {
            beast::error_code ec;
            const auto used = parser_->put(buf_.data(), ec);
            buf_.consume(used);
            if (ec && ec != bhttp::error::need_more) return refused(ec);
            if (parser_->is_header_done()) return on_header();
        }
        read_more();
    }

    // A request that cannot be read: refused when it is too large or not HTTP.
    void refused(beast::error_code ec) {
        if (ec == bhttp::error::header_limit) return fail(431, "Request Header Fields Too Large");
        if (ec == bhttp::error::body_limit) return fail(413, "Payload Too Large");
        fail(400, "Bad Request");
    }

    void on_header() {
        x_.head = rq_.verb == bhttp::verb::head;
        x_.keep_alive = parser_->keep_alive();
        if (rq_.verb == bhttp::verb::connect) return fail(501, "Not Implemented");
        if (!proxy::path_and_query(rq_.target(), pq_)) return fail(400, "Bad Request");
        if (auto st = proxy::check_transfer_coding(rq_.fields))
            return fail(st, st == 501 ? "Not Implemented" : "Bad Request");
        if (!parser_->is_done()) {
            bool expect_continue = false;
            for (auto& f : rq_.fields)
                if (iequals(f.name, "Expect") && iequals(f.value, "100-continue")) expect_continue = true;
            if (expect_continue && buf_.size() == 0) {
                drained_ = false;  // the body may come while no read waits
                static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                return write_out({net::buffer(kContinue)}, Then::request_body, false);
            }
        }
        parse_body();
    }

    void parse_body() {
        parser_->eager(true);
        while (!parser_->is_done()) {
            if (buf_.size() == 0) return read_more();
            beast::error_code ec;
            const auto used = parser_->put(buf_.data(), ec);
            buf_.consume(used);
            if (ec == bhttp::error::need_more) return read_more();
            if (ec) return refused(ec);
        }
        forward();
    }

    void forward() {
        phase.store(Phase::busy, std::memory_order_relaxed);
        const std::string_view path = proxy::request_path(pq_);
        path_.assign(path);
        query_.assign(proxy::tracker_query(pq_));
        if (path.find("/User/GetPermanentSession") != std::string_view::npos) announce_game_running();

        proxy::OutRequest out;
        out.method = proxy::upstream_method(rq_.method());
        x_.head = out.method == "HEAD";
        out.path_and_query = pq_;
        proxy::upstream_fields(rq_.fields, out_fields_);
        out.fields = &out_fields_;
        out.body = rq_.body;
        out.send_length = out.method == "POST" || out.method == "PUT" || out.method == "PATCH";

        if (!link_) link_ = up_->client->open(stream_.get_executor());
        link_->send(out, [self = shared_from_this()](const proxy::AnswerHead* h, std::string_view, bool timed_out) {
            self->on_head(h, timed_out);
        });
        if (!reading_) read_more();  // notices a game that leaves meanwhile
    }

    void on_head(const proxy::AnswerHead* h, bool timed_out) {
        if (closed_) return;
        if (!h) return timed_out ? fail(504, "Gateway Timeout", x_.keep_alive) : fail(502, "Bad Gateway", x_.keep_alive);
        x_.answer = h;
        body_.clear();
        if (h->no_body) return tracker_then_reply();
        // Too large for the tracker's copy: the game gets it as it comes.
        if (h->length && *h->length > proxy::kTrackerCopyLimit) return stream_answer();
        hold_body();
    }

    // Reads the body whole while it stays within the tracker's bound and the
    // bound of all connections together lets it grow; past either it goes
    // to the game as it comes. A body the server cuts short or stops
    // sending is answered 502 or 504 and never reaches the game as whole.
    void hold_body() {
        if (!make_room()) return stream_answer();
        const std::size_t room = proxy::kTrackerCopyLimit + 1 - std::min(body_.size(), proxy::kTrackerCopyLimit);
        link_->read_body(body_, room, [self = shared_from_this()](proxy::BodyStep step) {
            if (self->closed_) return;
            self->count_body();
            switch (step) {
                case proxy::BodyStep::failed: return self->fail(502, "Bad Gateway");
                case proxy::BodyStep::timed_out: return self->fail(504, "Gateway Timeout", self->x_.keep_alive);
                case proxy::BodyStep::done: return self->tracker_then_reply();
                case proxy::BodyStep::more: break;
            }
            if (self->body_.size() > proxy::kTrackerCopyLimit) return self->stream_answer();
            self->hold_body();
        });
    }

    // Room in body_ for the next read, counted against the bound of all
    // connections once the body is past its free allowance; false when the
    // bound leaves none.
    bool make_room() {
        const std::size_t size = body_.size();
        if (size < kFreeHold) return true;
        const std::size_t need = size + kReadAhead;
        if (need <= body_.capacity()) return true;
        std::size_t most = proxy::kTrackerCopyLimit + kReadAhead;
        if (x_.answer->length) most = std::min<std::size_t>(most, std::size_t(*x_.answer->length) + 1);
        const std::size_t want = std::min(std::max(need, 2 * body_.capacity()), most);
        if (want <= body_.capacity()) return true;
        if (!up_->table->hold(held_, want - kFreeHold)) return false;
        body_.reserve(want);
        count_body();
        return true;
    }

    // What body_ holds as it is.
    void count_body() {
        const std::size_t c = body_.capacity();
        (void)up_->table->hold(held_, c > kFreeHold ? c - kFreeHold : 0, true);
    }

    void let_go_body() {
        if (body_.capacity() > kFreeHold) {
            if (body_.capacity() > kKeepCapacity) up_->table->let_go_memory();
            std::string().swap(body_);
        } else {
            body_.clear();
        }
        if (scratch_.capacity() > kKeepCapacity) {
            up_->table->let_go_memory();
            std::string().swap(scratch_);
        }
        (void)up_->table->hold(held_, 0);
    }

    // The tracker sees the answer before the game does: here, when that
    // cannot block (no presence to send, GAME_STATE free, little to unzip),
    // else on the tracker's queue.
    void tracker_then_reply() {
        if (body_.size() <= kInlineCopy) {
            auto text = proxy::tracker_text(x_.answer->fields, body_, scratch_);
            if (!text || try_handle_game_response(path_, query_, *text)) return reply_whole();
        }
        tracker_queue().post([self = shared_from_this()] {
            std::string scratch;
            if (auto text = proxy::tracker_text(self->x_.answer->fields, self->body_, scratch))
                handle_game_response(self->path_, self->query_, *text);
            net::post(self->stream_.get_executor(), [self] { self->reply_whole(); });
        });
    }

    void reply_whole() {
        if (closed_) return;
        const unsigned st = x_.answer->status;
        const bool bodiless = x_.head || st < 200 || st == 204 || st == 304;
        wire_.clear();
        proxy::append_answer_head(wire_, rq_.version, st, x_.answer->fields,
                                  bodiless ? proxy::Framing::as_server : proxy::Framing::length, body_.size(),
                                  x_.keep_alive);
        x_.answer_started = true;
        write_out({net::buffer(wire_), net::buffer(body_.data(), bodiless ? 0 : body_.size())}, Then::answered);
    }

    // The head at once, then the body piece by piece as the game takes it;
    // the tracker gets no copy. A body cut short or stalled ends the
    // connection with a reset, so the game never takes it for whole.
    void stream_answer() {
        if (x_.answer->length) {
            x_.framing = proxy::Framing::length;
        } else if (rq_.version >= 11) {
            x_.framing = proxy::Framing::chunked;
        } else {
            x_.framing = proxy::Framing::close;
            x_.keep_alive = false;
        }
        wire_.clear();
        proxy::append_answer_head(wire_, rq_.version, x_.answer->status, x_.answer->fields, x_.framing,
                                  x_.answer->length.value_or(0), x_.keep_alive);
        write_piece(body_, false);
    }

    void write_piece(std::string& piece, bool last) {
        const bool chunked = x_.framing == proxy::Framing::chunked;
        if (chunked && !piece.empty()) {
            char size[24];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            wire_.append(size, std::size_t(n));
        }
        static const std::string kCrlf = "\r\n", kCrlfEnd = "\r\n0\r\n\r\n", kEnd = "0\r\n\r\n";
        net::const_buffer tail;
        if (chunked) {
            if (!piece.empty())
                tail = net::buffer(last ? kCrlfEnd : kCrlf);
            else if (last)
                tail = net::buffer(kEnd);
        }
        x_.answer_started = true;
        write_out({net::buffer(wire_), net::buffer(piece), tail}, last ? Then::last_piece : Then::piece_out);
    }

    void next_piece() {
        wire_.clear();
        if (body_.capacity() > kFreeHold || !body_.empty()) let_go_body();  // the held part is out
        piece_.clear();
        phase.store(Phase::busy, std::memory_order_relaxed);
        link_->read_body(piece_, kPiece, [self = shared_from_this()](proxy::BodyStep step) {
            if (self->closed_) return;
            if (step == proxy::BodyStep::failed || step == proxy::BodyStep::timed_out) return self->close(true);
            self->write_piece(self->piece_, step == proxy::BodyStep::done);
        });
    }

    void fail(unsigned status, std::string_view body, bool keep = false) {
        let_go_body();
        x_.keep_alive = keep;
        wire_.clear();
        wire_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
        auto reason = http::reason_phrase(uint16_t(status));
        wire_.append(reason.empty() ? std::string_view("Unknown") : reason).append("\r\n");
        wire_.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
        if (!keep) wire_.append("Connection: close\r\n");
        wire_.append("\r\n");
        if (!x_.head) wire_.append(body);  // a HEAD answer tells the length only
        write_out({net::buffer(wire_)}, Then::next_request);
    }

    // Writes to the game. An answer's write is timed by the bytes the game
    // takes: with none for the write time-out the table ends the connection.
    void write_out(std::array<net::const_buffer, 3> bufs, Then then, bool answer = true) {
        out_ = bufs;
        then_ = then;
        if (answer) {
            const int64_t now = now_ns();
            moved.store(now, std::memory_order_relaxed);
            expect(Phase::writing, up_->table->limits.write_timeout);
        }
        send_some();
    }

    void send_some() {
        stream_.async_write_some(out_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->on_sent(ec, n);
        });
    }

    void on_sent(beast::error_code ec, std::size_t n) {
        if (closed_) return;
        if (ec) return close();
        std::size_t left = 0;
        for (auto& b : out_) {
            const std::size_t k = std::min(n, b.size());
            b += k;
            n -= k;
            left += b.size();
        }
        if (left > 0) {
            if (phase.load(std::memory_order_relaxed) == Phase::writing) {
                moved.store(now_ns(), std::memory_order_relaxed);
                expect(Phase::writing, up_->table->limits.write_timeout);
            }
            return send_some();
        }
        switch (then_) {
            case Then::next_request: return next_request();
            case Then::answered:
                let_go_body();
                answered.store(true, std::memory_order_relaxed);
                return next_request();
            case Then::piece_out: return next_piece();
            case Then::last_piece:
                answered.store(true, std::memory_order_relaxed);
                return next_request();
            case Then::request_body: return parse_body();
        }
    }

    // `reset`: the game must see that the answer was cut short.
    void close(bool reset = false) {
        if (closed_) return;
        closed_ = true;
        if (link_) link_->cancel();
        beast::error_code ec;
        if (reset)
            stream_.set_option(net::socket_base::linger(true, 0), ec);
        else
            stream_.shutdown(tcp::socket::shutdown_both, ec);
        stream_.close(ec);
        up_->table->leave(this);
    }

    Socket stream_;
    beast::flat_buffer buf_;
    std::shared_ptr<Upstream> up_;
    std::unique_ptr<proxy::UpstreamLink> link_;
    RequestStore rq_;
    std::optional<RequestParser> parser_;
    std::string pq_, path_, query_;
    proxy::Fields out_fields_;
    Exchange x_;
    std::string body_, piece_, wire_, scratch_;
    std::size_t held_ = 0;  // of body_, counted against the bound of all connections
    std::array<net::const_buffer, 3> out_;
    Then then_ = Then::next_request;
    bool reading_ = false;
    bool drained_ = false;  // the last read found all there was, and a read has waited since
    bool closed_ = false;
};

class Listener final : public ProxyServer, public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& ioc, std::shared_ptr<Upstream> up)
        : acceptor_(net::make_strand(ioc)), retry_(acceptor_.get_executor()), up_(std::move(up)) {}

    Status bind() {
        beast::error_code ec;
        const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) return Err("Failed to bind proxy: " + ec.message());
        auto local = acceptor_.local_endpoint(ec);
        if (ec) return Err(ec.message());
        port_ = local.port();
        return {};
    }

    void run() {
        up_->table->start_sweeping();
        net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
    }

    uint16_t port() const override { return port_; }

    void stop() override {
        // Closed on its own strand; a caller off the io context waits for
        // that (briefly), so no connection is accepted once this returns.
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        net::dispatch(acceptor_.get_executor(), [self = shared_from_this(), closed] {
            self->stopped_ = true;
            beast::error_code ec;
            self->retry_.cancel();
            self->acceptor_.close(ec);
            closed->set_value();
        });
        if (!io::on_io_thread()) done.wait_for(std::chrono::seconds(1));
    }

private:
    void accept() {
        if (stopped_) return;
        acceptor_.async_accept(io::next_lane(), [self = shared_from_this()](beast::error_code ec, Socket s) {
            if (self->stopped_) return;
            if (ec) {
                // Discarded; a short pause so a lasting fault (no descriptors
                // left) does not spin.
                self->retry_.expires_after(std::chrono::milliseconds(20));
                self->retry_.async_wait([self](beast::error_code) { self->accept(); });
                return;
            }
            beast::error_code nd;
            s.set_option(tcp::no_delay(true), nd);
            self->admit(std::make_shared<Session>(std::move(s), self->up_), Clock::now() + kAdmitWait);
        });
    }

    // At the cap with no connection that may make room, the newcomer waits
    // a little (and the next ones in the listen queue behind it): a write
    // that has just stalled, or a first answer whose last bytes are going
    // out, makes room soon. Closed when none has come.
    void admit(std::shared_ptr<Session> session, Clock::time_point until) {
        if (stopped_) return;
        if (up_->table->admit(session)) {
            session->start();
            return accept();
        }
        if (Clock::now() >= until) return accept();
        retry_.expires_after(std::chrono::milliseconds(20));
        retry_.async_wait([self = shared_from_this(), session, until](beast::error_code ec) {
            if (!ec) self->admit(session, until);
        });
    }

    static constexpr auto kAdmitWait = std::chrono::seconds(2);

    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    std::shared_ptr<Upstream> up_;
    uint16_t port_ = 0;
    bool stopped_ = false;
};

}  // namespace

ServerAddress split_server_address(const std::string& ip) {
    const std::string scheme = ip.rfind("https:", 0) == 0 ? "https" : "http";
    std::string rest = ip;
    if (rest.rfind("https://", 0) == 0)
        rest = rest.substr(8);
    else if (rest.rfind("http://", 0) == 0)
        rest = rest.substr(7);
    auto slash = rest.find('/');
    ServerAddress a;
    const std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
    a.request_path = slash == std::string::npos ? "/" : rest.substr(slash);
    a.upstream_base = scheme + "://" + host;
    return a;
}

std::size_t proxy_connection_cap() {
    rlimit rl{};
    std::size_t files = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) files = std::size_t(rl.rlim_cur);
    else if (getrlimit(RLIMIT_NOFILE, &rl) == 0) files = 32768;
    return std::clamp<std::size_t>(files / 8, 16, 4096);
}

Result<uint16_t> start_proxy(std::string upstream_base, ProxyLimits limits) {
    std::shared_ptr<ProxyServer> old;
    {
        std::lock_guard lk(PROXY_HANDLE.m);
        old = std::exchange(PROXY_HANDLE.value, nullptr);
    }
    if (old) old->stop();

    auto up = std::make_shared<Upstream>();
    up->base = trim_trailing_slashes(std::move(upstream_base));
    up->table = std::make_shared<ConnectionTable>(limits);
    auto listener = std::make_shared<Listener>(io::context(), up);
    if (auto st = listener->bind(); !st) return Err(st.error());
    auto client =
        proxy::make_upstream(up->base, {limits.upstream_timeout, limits.connect_timeout, limits.address_timeout});
    if (!client) return Err(client.error());
    up->client = std::move(*client);
    listener->run();

    {
        std::lock_guard lk(PROXY_HANDLE.m);
        old = std::exchange(PROXY_HANDLE.value, listener);
    }
    // Two launches at once: the later store wins, the other loop stops.
    if (old) old->stop();
    return listener->port();
}

void stop_proxy() {
    std::shared_ptr<ProxyServer> old;
    {
        std::lock_guard lk(PROXY_HANDLE.m);
        old = std::exchange(PROXY_HANDLE.value, nullptr);
    }
    if (old) old->stop();
}

}  // namespace sorvel
