#include "commands/proxy_upstream.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/io_context.hpp"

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

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

class CurlUpstream final : public Upstream {
public:
    explicit CurlUpstream(std::shared_ptr<http::AsyncClient> c) : client_(std::move(c)) {}

    class Link final : public UpstreamLink {
    public:
        Link(std::shared_ptr<http::AsyncClient> c, Executor exec) : client_(std::move(c)), exec_(exec) {}
        void send(http::Request r, http::AsyncClient::Done done) override {
            client_->send(std::move(r), [exec = exec_, done = std::move(done)](Result<http::Response> a) {
                auto answer = std::make_shared<Result<http::Response>>(std::move(a));
                net::post(exec, [done, answer] { done(std::move(*answer)); });
            });
        }

    private:
        std::shared_ptr<http::AsyncClient> client_;
        Executor exec_;
    };

    std::unique_ptr<UpstreamLink> open(Executor exec) override {
        return std::make_unique<Link>(client_, exec);
    }

private:
    std::shared_ptr<http::AsyncClient> client_;
};

// Where a direct link connects to; the addresses are resolved once.
struct Target {
    std::string host, port, host_header;
    std::mutex m;
    std::optional<tcp::resolver::results_type> resolved;
};

// One kept-alive connection to the server and the request on it.
class DirectLink final : public UpstreamLink {
public:
    DirectLink(std::shared_ptr<Target> t, Executor exec) : state_(std::make_shared<State>(std::move(t), exec)) {}
    ~DirectLink() override {
        // The game connection is gone: so is this one.
        net::post(state_->exec, [s = state_] {
            s->done = nullptr;
            beast::error_code ec;
            if (s->stream) s->stream->close(ec);
        });
    }

    void send(http::Request r, http::AsyncClient::Done done) override {
        auto& s = *state_;
        s.done = std::move(done);
        s.head = r.method == "HEAD";
        const auto slash = r.url.find('/', r.url.find("://") + 3);
        s.req = {};
        s.req.method_string(r.method);
        s.req.target(slash == std::string::npos ? std::string("/") : r.url.substr(slash));
        s.req.version(11);
        s.req.set(bhttp::field::host, s.target->host_header);
        for (auto& [k, v] : r.headers) s.req.insert(k, v);
        if (r.body) {
            s.req.body() = std::move(*r.body);
            s.req.content_length(s.req.body().size());
        }
        if (s.stream) {
            s.reused = true;
            State::write(state_);
        } else {
            State::connect(state_);
        }
    }

private:
    struct State {
        // Room for a whole small answer, so one read takes it.
        State(std::shared_ptr<Target> t, Executor e) : target(std::move(t)), exec(e) { buf.reserve(16 * 1024); }
        std::shared_ptr<Target> target;
        Executor exec;
        std::unique_ptr<Socket> stream;
        bool reused = false;
        bool head = false;
        bhttp::request<bhttp::string_body> req;
        std::optional<bhttp::response_parser<bhttp::string_body>> parser;
        beast::flat_buffer buf;
        http::AsyncClient::Done done;

        static void connect(const std::shared_ptr<State>& s) {
            s->reused = false;
            s->stream = std::make_unique<Socket>(s->exec);
            std::unique_lock lk(s->target->m);
            if (s->target->resolved) {
                auto r = *s->target->resolved;
                lk.unlock();
                return connect_to(s, r);
            }
            lk.unlock();
            auto resolver = std::make_shared<net::ip::basic_resolver<tcp, Executor>>(s->exec);
            resolver->async_resolve(s->target->host, s->target->port,
                                    [s, resolver](beast::error_code ec, tcp::resolver::results_type r) {
                                        if (ec) return fail(s, ec, false);
                                        {
                                            std::lock_guard lk(s->target->m);
                                            s->target->resolved = r;
                                        }
                                        connect_to(s, r);
                                    });
        }

        static void connect_to(const std::shared_ptr<State>& s, const tcp::resolver::results_type& r) {
            net::async_connect(*s->stream, r, [s](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return fail(s, ec, false);
                beast::error_code nd;
                s->stream->set_option(tcp::no_delay(true), nd);
                write(s);
            });
        }

        static void write(const std::shared_ptr<State>& s) {
            if (!s->done) return;
            bhttp::async_write(*s->stream, s->req, [s](beast::error_code ec, std::size_t) {
                if (ec) return fail(s, ec, s->reused);
                read(s);
            });
        }

        static void read(const std::shared_ptr<State>& s) {
            s->parser.emplace();
            s->parser->header_limit(kAnswerHeaderLimit);
            s->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
            s->parser->skip(s->head);
            bhttp::async_read(*s->stream, s->buf, *s->parser, [s](beast::error_code ec, std::size_t) {
                // A kept connection that the server had closed meanwhile:
                // once more on a new one.
                if (ec && s->parser->is_header_done()) return finish(s, ec.message());
                if (ec) return fail(s, ec, s->reused && !s->parser->got_some());
                finish(s);
            });
        }

        static void fail(const std::shared_ptr<State>& s, beast::error_code ec, bool retry_fresh) {
            if (!s->done) return;
            beast::error_code ignored;
            s->stream->close(ignored);
            s->stream.reset();
            s->buf.clear();
            if (retry_fresh) return connect(s);
            auto d = std::move(s->done);
            s->done = nullptr;
            d(Err(ec.message()));
        }

        // `body_error`: the head came but the body did not; the connection
        // is not kept then.
        static void finish(const std::shared_ptr<State>& s, std::optional<std::string> body_error = std::nullopt) {
            if (!s->done) return;
            auto res = s->parser->release();
            s->parser.reset();
            http::Response r;
            r.status = static_cast<uint16_t>(res.result_int());
            r.reason = std::string(http::reason_phrase(r.status));
            for (auto& f : res.base()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            r.body = std::move(res.body());
            r.body_error = std::move(body_error);
            if (r.body_error || !res.keep_alive()) {
                beast::error_code ignored;
                s->stream->close(ignored);
                s->stream.reset();
                s->buf.clear();
            }
            auto d = std::move(s->done);
            s->done = nullptr;
            d(std::move(r));
        }
    };
    std::shared_ptr<State> state_;
};

class DirectUpstream final : public Upstream {
public:
    explicit DirectUpstream(std::shared_ptr<Target> t) : target_(std::move(t)) {}
    std::unique_ptr<UpstreamLink> open(Executor exec) override {
        return std::make_unique<DirectLink>(target_, exec);
    }

private:
    std::shared_ptr<Target> target_;
};

}  // namespace

Result<std::shared_ptr<Upstream>> make_upstream(const std::string& base) {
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
            return std::shared_ptr<Upstream>(std::make_shared<DirectUpstream>(std::move(t)));
        }
    }
    http::ClientOptions options;
    options.max_redirects = 0;  // a redirect goes back to the game as it is
    auto client = http::AsyncClient::build(options);
    if (!client) return Err(client.error());
    return std::shared_ptr<Upstream>(std::make_shared<CurlUpstream>(std::move(*client)));
}

}  // namespace sorvel::proxy
