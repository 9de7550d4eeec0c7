#include "commands/game_proxy.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "commands/proxy_forward.hpp"
#include "commands/proxy_upstream.hpp"
#include "common/async_http.hpp"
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

struct Upstream {
    std::string base;
    std::shared_ptr<proxy::Upstream> client;
};

proxy::Headers fields_of(const bhttp::fields& f) {
    proxy::Headers out;
    for (auto& h : f) out.emplace_back(std::string(h.name_string()), std::string(h.value()));
    return out;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Socket socket, std::shared_ptr<Upstream> up) : stream_(std::move(socket)), up_(std::move(up)) {
        buf_.reserve(8 * 1024);
    }

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
    }

private:
    void read_header() {
        parser_.emplace();
        parser_->header_limit(proxy::kHeaderLimit);
        parser_->body_limit(proxy::kBodyLimit);
        bhttp::async_read_header(stream_, buf_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    // A request that cannot be read: refused when it is too large or not
    // HTTP, dropped when the connection ended.
    void refused(beast::error_code ec) {
        const auto& http_errors = bhttp::make_error_code(bhttp::error::bad_method).category();
        if (ec == bhttp::error::header_limit) {
            fail(431, "Request Header Fields Too Large");
        } else if (ec == bhttp::error::body_limit) {
            fail(413, "Payload Too Large");
        } else if (ec.category() == http_errors && ec != bhttp::error::end_of_stream &&
                   ec != bhttp::error::partial_message) {
            fail(400, "Bad Request");
        } else {
            close();
        }
    }

    void on_header(beast::error_code ec) {
        if (ec) {
            refused(ec);
            return;
        }
        auto& req = parser_->get();
        auto expect = req[bhttp::field::expect];
        if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(stream_, net::buffer(kContinue),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->read_body();
                             });
            return;
        }
        if (parser_->is_done()) return forward();
        read_body();
    }

    void read_body() {
        bhttp::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->refused(ec);
                return;
            }
            self->forward();
        });
    }

    void forward() {
        auto& req = parser_->get();
        keep_alive_ = req.keep_alive();
        version_ = req.version();
        const std::string pq = proxy::path_and_query(std::string_view(req.target().data(), req.target().size()));
        path_ = std::string(proxy::request_path(pq));
        query_ = std::string(proxy::tracker_query(pq));
        if (path_.find("/User/GetPermanentSession") != std::string::npos) announce_game_running();

        http::Request out;
        out.method = proxy::upstream_method(std::string_view(req.method_string().data(), req.method_string().size()));
        head_ = out.method == "HEAD";
        out.url = up_->base + pq;
        out.headers = proxy::upstream_headers(fields_of(req.base()));
        if (!req.body().empty() || out.method == "POST" || out.method == "PUT" || out.method == "PATCH")
            out.body = std::move(req.body());
        parser_.reset();

        // The request keeps the session until the answer is back; a game
        // that has gone by then is noticed when the answer is written.
        if (!link_) link_ = up_->client->open(stream_.get_executor());
        link_->send(std::move(out), [self = shared_from_this()](Result<http::Response> r) { self->on_answer(std::move(r)); });
    }

    void on_answer(Result<http::Response> r) {
        if (!r) return fail(502, "Bad Gateway", keep_alive_);
        auto answer = std::make_shared<http::Response>(std::move(*r));
        if (answer->body_error) answer->body.clear();
        // The tracker sees the answer before the game does: here, when that
        // cannot block (no presence to send, GAME_STATE free, little to
        // unzip), else on the tracker's queue.
        if (answer->body.size() <= kInlineCopy) {
            std::string scratch;
            auto text = proxy::tracker_text(answer->headers, answer->body, scratch);
            if (!text || try_handle_game_response(path_, query_, *text)) return reply(*answer);
        }
        auto self = shared_from_this();
        tracker_queue().post([self, answer] {
            std::string scratch;
            if (auto text = proxy::tracker_text(answer->headers, answer->body, scratch))
                handle_game_response(self->path_, self->query_, *text);
            net::post(self->stream_.get_executor(), [self, answer] { self->reply(*answer); });
        });
    }

    void reply(http::Response& a) {
        res_.emplace();
        res_->version(version_);
        res_->result(a.status);
        res_->reason(a.reason.empty() ? "Unknown" : a.reason);
        for (auto& [k, v] : proxy::answer_headers(std::move(a.headers), a.status, head_, a.body.size()))
            res_->insert(k, v);
        if (!head_) res_->body() = std::move(a.body);
        send(keep_alive_);
    }

    void fail(unsigned status, const char* body, bool keep = false) {
        res_.emplace();
        res_->version(11);
        res_->result(status);
        res_->body() = body;
        res_->prepare_payload();
        if (head_) res_->body().clear();  // the length is told, the body not sent
        send(keep);
    }

    void send(bool keep) {
        res_->keep_alive(keep);
        bhttp::async_write(stream_, *res_, [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
            self->res_.reset();
            if (ec || !keep) return self->close();
            self->read_header();
        });
    }

    void close() {
        beast::error_code ec;
        stream_.shutdown(tcp::socket::shutdown_both, ec);
        stream_.close(ec);
    }

    Socket stream_;
    beast::flat_buffer buf_;
    std::shared_ptr<Upstream> up_;
    std::unique_ptr<proxy::UpstreamLink> link_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::optional<bhttp::response<bhttp::string_body>> res_;
    std::string path_, query_;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool head_ = false;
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
            std::make_shared<Session>(std::move(s), self->up_)->start();
            self->accept();
        });
    }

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

Result<uint16_t> start_proxy(std::string upstream_base) {
    std::shared_ptr<ProxyServer> old;
    {
        std::lock_guard lk(PROXY_HANDLE.m);
        old = std::exchange(PROXY_HANDLE.value, nullptr);
    }
    if (old) old->stop();

    auto up = std::make_shared<Upstream>();
    up->base = trim_trailing_slashes(std::move(upstream_base));
    auto listener = std::make_shared<Listener>(io::context(), up);
    if (auto st = listener->bind(); !st) return Err(st.error());
    auto client = proxy::make_upstream(up->base);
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
