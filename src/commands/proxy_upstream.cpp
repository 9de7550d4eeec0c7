#include "commands/proxy_upstream.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "common/http_client.hpp"
#include "common/http_text.hpp"
#include "common/runtime.hpp"

namespace sorvel::proxy {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;

// An answer's header block may be this large.
constexpr uint32_t kAnswerHeaderLimit = 1024 * 1024;
// Body bytes read from the server at one time, at most.
constexpr std::size_t kReadPiece = 64 * 1024;
// Request bytes written to the server at one time, at most.
constexpr std::size_t kWritePiece = 64 * 1024;

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

using Clock = std::chrono::steady_clock;

// Names and values of a head, kept in one buffer across answers.
struct HeadStore {
    std::string arena;
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length: name, value, name, ...
    void clear() {
        arena.clear();
        spans.clear();
    }
    void add(std::string_view name, std::string_view value) {
        spans.emplace_back(uint32_t(arena.size()), uint32_t(name.size()));
        arena.append(name);
        spans.emplace_back(uint32_t(arena.size()), uint32_t(value.size()));
        arena.append(value);
    }
    void views(Fields& out) const {
        out.clear();
        std::string_view a = arena;
        for (std::size_t i = 0; i + 1 < spans.size(); i += 2)
            out.push_back({a.substr(spans[i].first, spans[i].second), a.substr(spans[i + 1].first, spans[i + 1].second)});
    }
};

// The server's answer: the head in order, repeated names as they came (a
// fields container would group them), the body into whatever the reader
// names.
class AnswerParser final : public bhttp::basic_parser<false> {
public:
    explicit AnswerParser(HeadStore& h) : head_(h) {}
    unsigned status = 0;
    std::string* sink = nullptr;

private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
        status = unsigned(code);
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
        head_.add(sv(name), sv(value));
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(beast::error_code&) override {}
    std::size_t take(beast::string_view body, beast::error_code& ec) {
        if (!sink) {
            ec = bhttp::error::need_buffer;  // not asked for yet
            return 0;
        }
        sink->append(body.data(), body.size());
        return body.size();
    }
    HeadStore& head_;
};

// Names whose addresses a test gives.
using TestLookup = std::function<std::vector<std::string>()>;
std::mutex g_test_lookup_m;
std::map<std::string, TestLookup, std::less<>> g_test_lookups;

TestLookup test_lookup(const std::string& host) {
    std::lock_guard lk(g_test_lookup_m);
    auto it = g_test_lookups.find(host);
    return it == g_test_lookups.end() ? TestLookup{} : it->second;
}

// Where a direct link connects to; the name is looked up once, and the
// address that took the last connection is tried first.
struct Target {
    std::string host, port, host_header;
    std::mutex m;
    std::optional<std::vector<tcp::endpoint>> resolved;

    void prefer(const tcp::endpoint& ep) {
        std::lock_guard lk(m);
        if (!resolved) return;
        auto it = std::find(resolved->begin(), resolved->end(), ep);
        if (it != resolved->end()) std::rotate(resolved->begin(), it, it + 1);
    }
};

// One kept-alive connection to the server and the request on it.
class DirectLink final : public UpstreamLink {
public:
    DirectLink(std::shared_ptr<Target> t, Executor exec, UpstreamTimes times)
        : s_(std::make_shared<State>(std::move(t), exec, times)) {}
    ~DirectLink() override { cancel(); }

    void send(const OutRequest& r, HeadDone done) override {
        auto& s = *s_;
        ++s.request_no;
        s.head_done = std::move(done);
        s.body_done = nullptr;
        s.head_request = r.method == "HEAD";
        auto& w = s.request;
        w.clear();
        w.append(r.method).append(" ").append(r.path_and_query).append(" HTTP/1.1\r\nHost: ");
        w.append(s.target->host_header).append("\r\n");
        if (r.fields)
            for (auto& f : *r.fields) w.append(f.name).append(": ").append(f.value).append("\r\n");
        if (!r.body.empty() || r.send_length) {
            char n[24];
            auto e = std::to_chars(n, n + sizeof n, r.body.size());
            w.append("Content-Length: ").append(n, e.ptr).append("\r\n");
        }
        w.append("\r\n");
        s.body = r.body;
        State::watch(s_);
        if (s.stream) {
            s.reused = true;
            State::write(s_);
        } else {
            State::connect(s_);
        }
    }

    void read_body(std::string& into, std::size_t room, BodyDone done) override {
        s_->body_done = std::move(done);
        s_->into = &into;
        s_->room = room;
        State::watch(s_);
        net::post(s_->exec, [s = s_, no = s_->request_no] {
            if (s->request_no == no) State::body_step(s);
        });
    }

    void cancel() override {
        // Closed on the link's own thread: the caller may be elsewhere.
        auto s = s_;
        net::dispatch(s->exec, [s] {
            s->head_done = nullptr;
            s->body_done = nullptr;
            s->end_request();
        });
    }

private:
    using Timer = net::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor>;

    // Every completion carries the number of the request it was started for
    // and does nothing once that request has ended.
    struct State {
        State(std::shared_ptr<Target> t, Executor e, UpstreamTimes times)
            : target(std::move(t)), exec(e), stall(times.stall), connect_each(times.connect_each), watchdog(e),
              connect_timer(e) {}
        std::shared_ptr<Target> target;
        Executor exec;
        // While the server is awaited, a byte must move within `stall`.
        std::chrono::milliseconds stall;
        // An address that has not taken the connection by then gives way to
        // the next one.
        std::chrono::milliseconds connect_each;
        Timer watchdog;
        Timer connect_timer;
        Clock::time_point moved{};
        bool watching = false;
        uint64_t request_no = 0;  // bumped at each request and when one ends
        uint64_t attempt = 0;     // bumped at each connect and when one ends
        std::vector<tcp::endpoint> addresses;
        std::size_t next_address = 0;
        beast::error_code connect_error;
        // Shared with the operations under way on it: a stream dropped while
        // one is pending (a stall, a cancel) lives until that one has ended.
        std::shared_ptr<Socket> stream;
        bool reused = false;
        bool head_request = false;
        bool received = false;  // any byte of this answer
        std::string request;
        std::string_view body;
        std::size_t sent = 0;  // of request and body
        beast::flat_buffer buf;
        HeadStore store;
        AnswerHead head;
        std::optional<AnswerParser> parser;
        HeadDone head_done;
        BodyDone body_done;
        std::string* into = nullptr;
        std::size_t room = 0;

        void drop() {
            beast::error_code ignored;
            if (stream) stream->close(ignored);
            stream.reset();
            buf.clear();
        }

        // What is still under way for the request is disowned.
        void end_request() {
            ++request_no;
            ++attempt;
            connect_timer.cancel();
            drop();
        }

        // Starts (or goes on with) the watch over a wait for the server.
        static void watch(const std::shared_ptr<State>& s) {
            s->moved = Clock::now();
            if (s->watching) return;
            s->watching = true;
            arm(s, s->stall);
        }

        static void arm(const std::shared_ptr<State>& s, Clock::duration in) {
            s->watchdog.expires_after(in);
            s->watchdog.async_wait([weak = std::weak_ptr<State>(s)](beast::error_code ec) {
                auto s = weak.lock();
                if (!s || ec) return;
                s->watching = false;
                if (!s->head_done && !s->body_done) return;  // nothing awaited
                const auto quiet = Clock::now() - s->moved;
                if (quiet < s->stall) {
                    s->watching = true;
                    return arm(s, s->stall - quiet);
                }
                s->end_request();
                if (auto d = std::move(s->head_done)) {
                    s->head_done = nullptr;
                    return d(nullptr, "the server sent nothing for too long", true);
                }
                end_body(s, BodyStep::timed_out);
            });
        }

        static void connect(const std::shared_ptr<State>& s) {
            s->reused = false;
            {
                std::unique_lock lk(s->target->m);
                if (s->target->resolved) {
                    auto found = *s->target->resolved;
                    lk.unlock();
                    return connect_to(s, std::move(found));
                }
            }
            auto found = [s, no = s->request_no](beast::error_code ec, std::vector<tcp::endpoint> eps) {
                if (s->request_no != no || !s->head_done) return;  // a late answer for an ended request
                if (!ec && eps.empty()) ec = net::error::host_not_found;
                if (ec) return fail_head(s, ec, false);
                {
                    std::lock_guard lk(s->target->m);
                    s->target->resolved = eps;
                }
                connect_to(s, std::move(eps));
            };
            if (auto lookup = test_lookup(s->target->host)) {
                (void)rt::spawn_blocking([s, lookup, found] {
                    std::vector<tcp::endpoint> eps;
                    uint16_t port = 0;
                    const auto& p = s->target->port;
                    (void)std::from_chars(p.data(), p.data() + p.size(), port);
                    for (auto& a : lookup()) {
                        beast::error_code bad;
                        const auto address = net::ip::make_address(a, bad);
                        if (!bad) eps.emplace_back(address, port);
                    }
                    net::post(s->exec, [found, eps = std::move(eps)]() mutable { found({}, std::move(eps)); });
                });
                return;
            }
            auto resolver = std::make_shared<net::ip::basic_resolver<tcp, Executor>>(s->exec);
            resolver->async_resolve(s->target->host, s->target->port,
                                    [resolver, found](beast::error_code ec, tcp::resolver::results_type r) {
                                        std::vector<tcp::endpoint> eps;
                                        for (auto& e : r) eps.push_back(e.endpoint());
                                        found(ec, std::move(eps));
                                    });
        }

        static void connect_to(const std::shared_ptr<State>& s, std::vector<tcp::endpoint> eps) {
            s->addresses = std::move(eps);
            s->next_address = 0;
            s->connect_error = net::error::host_not_found;
            try_next(s);
        }

        // The addresses one after the other, each on a socket of its own;
        // each but the last for `connect_each`, the last for as long as the
        // stall watch lets it. The last one's failure is the request's.
        static void try_next(const std::shared_ptr<State>& s) {
            if (s->next_address >= s->addresses.size()) return fail_head(s, s->connect_error, false);
            const tcp::endpoint at = s->addresses[s->next_address++];
            const bool last = s->next_address == s->addresses.size();
            const auto no = s->request_no;
            const auto attempt = ++s->attempt;
            s->stream = std::make_shared<Socket>(s->exec);
            s->stream->async_connect(at, [s, keep = s->stream, no, attempt, at](beast::error_code ec) {
                if (s->request_no != no || s->attempt != attempt || !s->head_done) return;
                ++s->attempt;  // a time-out already on its way finds it over
                s->connect_timer.cancel();
                if (ec) {
                    s->connect_error = ec;
                    s->drop();
                    return try_next(s);
                }
                if (s->next_address > 1) s->target->prefer(at);
                s->moved = Clock::now();
                beast::error_code nd;
                s->stream->set_option(tcp::no_delay(true), nd);
                // A write is handed back once little of it is left unsent,
                // not once a large share of the send buffer is free again:
                // its pieces then tell that the server is taking the bytes.
                const int low = int(2 * kWritePiece);
                ::setsockopt(s->stream->native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low, sizeof low);
                write(s);
            });
            if (last) return;
            s->connect_timer.expires_after(s->connect_each);
            s->connect_timer.async_wait([weak = std::weak_ptr<State>(s), no, attempt](beast::error_code ec) {
                auto s = weak.lock();
                if (!s || ec || s->request_no != no || s->attempt != attempt) return;
                s->connect_error = net::error::timed_out;
                s->drop();  // its connect ends as aborted, and finds itself over
                try_next(s);
            });
        }

        // The request head and body in pieces, each counted as progress.
        static void write(const std::shared_ptr<State>& s) {
            s->sent = 0;
            write_piece(s);
        }

        static void write_piece(const std::shared_ptr<State>& s) {
            const std::size_t head = s->request.size(), total = head + s->body.size();
            if (s->sent >= total) {
                s->received = false;
                return start_head(s);
            }
            std::array<net::const_buffer, 2> piece;
            std::size_t room = kWritePiece;
            if (s->sent < head) {
                piece[0] = net::buffer(s->request.data() + s->sent, std::min(head - s->sent, room));
                room -= piece[0].size();
            }
            const std::size_t body_at = s->sent > head ? s->sent - head : 0;
            if (room > 0 && body_at < s->body.size())
                piece[1] = net::buffer(s->body.data() + body_at, std::min(s->body.size() - body_at, room));
            s->stream->async_write_some(piece, [s, keep = s->stream, no = s->request_no](beast::error_code ec,
                                                                                         std::size_t n) {
                if (s->request_no != no || !s->head_done) return;
                if (ec) return fail_head(s, ec, s->reused);
                s->sent += n;
                s->moved = Clock::now();
                write_piece(s);
            });
        }

        static void start_head(const std::shared_ptr<State>& s) {
            s->store.clear();
            s->parser.emplace(s->store);
            s->parser->header_limit(kAnswerHeaderLimit);
            s->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
            s->parser->skip(s->head_request);
            parse_head(s);
        }

        static void parse_head(const std::shared_ptr<State>& s) {
            while (s->buf.size() > 0) {
                beast::error_code ec;
                const auto used = s->parser->put(s->buf.data(), ec);
                s->buf.consume(used);
                if (ec == bhttp::error::need_more) break;
                if (ec) return fail_head(s, ec, false);
                if (!s->parser->is_header_done()) continue;
                const unsigned st = s->parser->status;
                if (st >= 100 && st < 200 && st != 101) {
                    start_head(s);  // an interim answer: the final one follows
                    return;
                }
                auto& h = s->head;
                h.status = st;
                s->store.views(h.fields);
                h.length.reset();
                if (auto n = s->parser->content_length()) h.length = *n;
                h.no_body = s->parser->is_done();
                if (h.no_body && !s->parser->keep_alive()) s->drop();
                auto d = std::move(s->head_done);
                s->head_done = nullptr;
                d(&h, {}, false);
                return;
            }
            s->stream->async_read_some(s->buf.prepare(16 * 1024), [s, keep = s->stream, no = s->request_no](
                                                                       beast::error_code ec, std::size_t n) {
                if (s->request_no != no || !s->head_done) return;
                s->buf.commit(n);
                if (n > 0) {
                    s->received = true;
                    s->moved = Clock::now();
                }
                // A kept connection that the server had closed meanwhile:
                // once more on a new one.
                if (ec) return fail_head(s, ec, s->reused && !s->received);
                parse_head(s);
            });
        }

        static void fail_head(const std::shared_ptr<State>& s, beast::error_code ec, bool retry_fresh) {
            if (retry_fresh) {
                s->drop();
                return connect(s);
            }
            s->end_request();
            auto d = std::move(s->head_done);
            s->head_done = nullptr;
            if (d) d(nullptr, ec.message(), false);
        }

        static void body_step(const std::shared_ptr<State>& s) {
            if (!s->body_done) return;
            if (!s->parser || s->parser->is_done()) return end_body(s, BodyStep::done);
            const std::size_t before = s->into->size();
            if (s->buf.size() > 0) {
                beast::error_code ec;
                s->parser->sink = s->into;
                s->parser->eager(true);  // chunk headers and bodies at one go
                const auto used = s->parser->put(s->buf.data(), ec);
                s->parser->sink = nullptr;
                s->buf.consume(used);
                if (ec && ec != bhttp::error::need_more) return end_body(s, BodyStep::failed);
                if (s->parser->is_done()) return end_body(s, BodyStep::done);
                if (s->into->size() > before) return end_body(s, BodyStep::more);
            }
            if (!s->stream) return end_body(s, BodyStep::failed);
            const std::size_t want = std::min(std::max<std::size_t>(s->room, 4096), kReadPiece);
            s->stream->async_read_some(s->buf.prepare(want), [s, keep = s->stream, no = s->request_no](
                                                                 beast::error_code ec, std::size_t n) {
                if (s->request_no != no || !s->body_done) return;
                s->buf.commit(n);
                if (n > 0) s->moved = Clock::now();
                if (ec == net::error::eof) {
                    // Ends a body without a length; any other is cut short.
                    beast::error_code eof;
                    s->parser->put_eof(eof);
                    return end_body(s, eof ? BodyStep::failed : BodyStep::done);
                }
                if (ec) return end_body(s, BodyStep::failed);
                body_step(s);
            });
        }

        static void end_body(const std::shared_ptr<State>& s, BodyStep step) {
            if (step != BodyStep::more) {
                if (step != BodyStep::done || !s->parser || !s->parser->keep_alive()) s->drop();
                s->parser.reset();
            }
            auto d = std::move(s->body_done);
            s->body_done = nullptr;
            if (d) d(step);
        }
    };
    std::shared_ptr<State> s_;
};

class DirectUpstream final : public Upstream {
public:
    DirectUpstream(std::shared_ptr<Target> t, UpstreamTimes times) : target_(std::move(t)), times_(times) {}
    std::unique_ptr<UpstreamLink> open(Executor exec) override {
        return std::make_unique<DirectLink>(target_, exec, times_);
    }

private:
    std::shared_ptr<Target> target_;
    UpstreamTimes times_;
};

// Through libcurl: each request runs on the blocking pool, handing its body
// over in pieces; the transfer waits while the game connection has not taken
// the last piece, and stops once the game has gone.
class CurlLink final : public UpstreamLink {
public:
    CurlLink(std::shared_ptr<http::Client> c, std::string base, Executor exec, UpstreamTimes times)
        : client_(std::move(c)), base_(std::move(base)), exec_(exec), times_(times) {}
    ~CurlLink() override { cancel(); }

    void send(const OutRequest& r, HeadDone done) override {
        cancel();  // a transfer of an earlier request that was not read to its end
        auto t = std::make_shared<Transfer>(exec_);
        // The client's connect time-out and low-speed limit end a transfer
        // that stalls; a failure this long after the last byte is one of them.
        t->quiet_limit = std::min(times_.stall, times_.connect);
        t->head_done = std::move(done);
        t->req.method = std::string(r.method);
        t->req.url = base_ + std::string(r.path_and_query);
        if (r.fields)
            for (auto& f : *r.fields) t->req.headers.emplace_back(std::string(f.name), std::string(f.value));
        if (!r.body.empty() || r.send_length) t->req.body = std::string(r.body);
        t_ = t;
        (void)rt::spawn_blocking([t, client = client_] { t->run(*client); });
    }

    void read_body(std::string& into, std::size_t, BodyDone done) override {
        auto t = t_;
        if (!t) {
            net::post(exec_, [done = std::move(done)] { done(BodyStep::failed); });
            return;
        }
        std::lock_guard lk(t->m);
        t->body_done = std::move(done);
        t->into = &into;
        t->deliver();
    }

    void cancel() override {
        if (!t_) return;
        {
            std::lock_guard lk(t_->m);
            t_->cancelled = true;
            t_->head_done = nullptr;
            t_->body_done = nullptr;
        }
        t_->cv.notify_all();
        // Kept: the answer's head stays readable until the next request.
    }

private:
    // Bytes waiting for the game connection, at most.
    static constexpr std::size_t kWaiting = 256 * 1024;

    struct Transfer : std::enable_shared_from_this<Transfer> {
        explicit Transfer(Executor e) : exec(e) {}
        Executor exec;
        http::Request req;
        std::mutex m;
        std::condition_variable cv;
        bool cancelled = false;
        HeadDone head_done;
        BodyDone body_done;
        std::string* into = nullptr;
        std::string waiting;
        bool ended = false, cut = false, stalled = false;
        Clock::duration quiet_limit{};
        Clock::time_point moved = Clock::now();
        HeadStore store;
        AnswerHead head;

        void run(const http::Client& client) {
            http::BodySink sink;
            sink.start = [this](uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers) {
                std::lock_guard lk(m);
                moved = Clock::now();
                if (cancelled) return false;
                set_head(status, headers);
                return true;
            };
            sink.write = [this](std::string_view bytes) {
                std::unique_lock lk(m);
                cv.wait(lk, [&] { return cancelled || waiting.size() < kWaiting; });
                moved = Clock::now();
                if (cancelled) return false;
                waiting.append(bytes);
                deliver();
                return true;
            };
            req.body_sink = &sink;
            moved = Clock::now();
            auto r = client.send(req);
            std::lock_guard lk(m);
            if (cancelled) return;
            // (libcurl's own clock may call it a little early.)
            const bool quiet = Clock::now() - moved >= quiet_limit * 9 / 10;
            if (!r) {
                if (head_done) {
                    auto d = std::move(head_done);
                    head_done = nullptr;
                    auto text = r.error();
                    net::post(exec, [d, text, quiet] { d(nullptr, text, quiet); });
                    return;
                }
                cut = true;
            } else if (head_done) {
                set_head(r->status, r->headers);  // no body came
            }
            if (r && r->body_error) cut = true;
            stalled = cut && quiet;
            ended = true;
            deliver();
        }

        // Under m.
        void set_head(uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers) {
            if (!head_done) return;
            store.clear();
            std::optional<uint64_t> length;
            for (auto& [k, v] : headers) {
                store.add(k, v);
                if (iequals(k, "Content-Length")) {
                    uint64_t n = 0;
                    auto e = std::from_chars(v.data(), v.data() + v.size(), n);
                    if (e.ec == std::errc() && e.ptr == v.data() + v.size()) length = n;
                }
            }
            head.status = status;
            store.views(head.fields);
            head.length = length;
            head.no_body = req.method == "HEAD" || status == 204 || status == 304;
            auto d = std::move(head_done);
            head_done = nullptr;
            net::post(exec, [d, self = shared_from_this()] { d(&self->head, {}, false); });
        }

        // Under m: hands what has come to a waiting reader.
        void deliver() {
            if (!body_done || (waiting.empty() && !ended)) return;
            BodyStep step = BodyStep::more;
            if (!waiting.empty()) {
                into->append(waiting);
                waiting.clear();
                cv.notify_all();
            } else {
                step = !cut ? BodyStep::done : stalled ? BodyStep::timed_out : BodyStep::failed;
            }
            auto d = std::move(body_done);
            body_done = nullptr;
            net::post(exec, [d, step] { d(step); });
        }
    };

    std::shared_ptr<http::Client> client_;
    std::string base_;
    Executor exec_;
    UpstreamTimes times_;
    std::shared_ptr<Transfer> t_;
};

class CurlUpstream final : public Upstream {
public:
    CurlUpstream(std::shared_ptr<http::Client> c, std::string base, UpstreamTimes times)
        : client_(std::move(c)), base_(std::move(base)), times_(times) {}
    std::unique_ptr<UpstreamLink> open(Executor exec) override {
        return std::make_unique<CurlLink>(client_, base_, exec, times_);
    }

private:
    std::shared_ptr<http::Client> client_;
    std::string base_;
    UpstreamTimes times_;
};

}  // namespace

void set_lookup_for_tests(const std::string& host, std::function<std::vector<std::string>()> lookup) {
    std::lock_guard lk(g_test_lookup_m);
    if (lookup)
        g_test_lookups[host] = std::move(lookup);
    else
        g_test_lookups.erase(host);
}

Result<std::shared_ptr<Upstream>> make_upstream(const std::string& base, UpstreamTimes times) {
    const bool plain = base.rfind("http://", 0) == 0;
    const bool env_proxy = env_set("http_proxy") || env_set("HTTP_PROXY") || env_set("all_proxy") || env_set("ALL_PROXY");
    if (plain && !env_proxy) {
        const std::string authority = base.substr(7);
        std::string host = authority, port = "80";
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
                port = authority.substr(close + 2);
        } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (!host.empty() && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
            host.find_first_of("/?#@ ") == std::string::npos) {
            auto t = std::make_shared<Target>();
            t->host = host;
            t->port = port;
            // Host as the URL names it; the default port is left out.
            t->host_header = authority;
            if (t->host_header.size() > 3 && t->host_header.compare(t->host_header.size() - 3, 3, ":80") == 0)
                t->host_header.resize(t->host_header.size() - 3);
            return std::shared_ptr<Upstream>(std::make_shared<DirectUpstream>(std::move(t), times));
        }
    }
    http::ClientOptions options;
    options.max_redirects = 0;  // a redirect goes back to the game as it is
    options.connect_timeout = times.connect;
    // libcurl counts its low-speed time in whole seconds.
    options.stall_timeout = std::chrono::ceil<std::chrono::seconds>(times.stall);
    auto client = http::Client::build(options);
    if (!client) return Err(client.error());
    return std::shared_ptr<Upstream>(std::make_shared<CurlUpstream>(std::move(*client), base, times));
}

}  // namespace sorvel::proxy
