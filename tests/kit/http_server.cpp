/*
 * A loopback HTTP/1.1 server for tests. One thread accepts connections, and each accepted
 * connection gets its own thread that parses requests with Beast, records them and picks a reply:
 * the dynamic handler first, then an exact route, else 404. The reply is written by hand so faults
 * can be injected part way. Routes, the handler, the recorded requests, the counters, the
 * connection list and every gate met so far sit behind the one mutex in Impl. Gates hold a serving
 * thread until a test opens them; stopping opens every known gate and shuts every socket down, so
 * each thread can be joined.
 */
#include "kit/http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <list>
#include <thread>

#include "common/text.hpp"

namespace sorvel::testkit {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// ---- Gate ----

void Gate::open() {
    {
        // The flag is set under the lock and the notify follows after it is released. Every waiter
        // in pass() and wait_for_waiting() rechecks open_ when it wakes.
        std::lock_guard lk(m_);
        open_ = true;
    }
    cv_.notify_all();
}

bool Gate::is_open() const {
    std::lock_guard lk(m_);
    return open_;
}

std::size_t Gate::waiting() const {
    std::lock_guard lk(m_);
    return waiting_;
}

std::size_t Gate::peak_waiting() const {
    std::lock_guard lk(m_);
    return peak_;
}

bool Gate::wait_for_waiting(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(m_);
    // This also stops waiting when the gate opens, since held requests then drain and the count
    // may never reach n. The result reports the count, not why it woke: with n = 3, two held and
    // the gate opened, it returns false.
    cv_.wait_for(lk, timeout, [&] { return open_ || waiting_ >= n; });
    return waiting_ >= n;
}

// The caller counts itself in and notifies before blocking, so wait_for_waiting() sees it, and
// peak_ keeps the maximum. Nothing shown sets open_ back to false, so after open() every later
// pass() returns at once while still bumping peak_.
void Gate::pass() {
    std::unique_lock lk(m_);
    ++waiting_;
    peak_ = std::max(peak_, waiting_);
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --waiting_;
    cv_.notify_all();
}

// ---- Server ----

namespace {

// The serving thread sets closed and finished under Impl::m as it ends. stop() skips shutting down
// sockets marked closed, and reap() joins threads marked finished. Connections live in a
// std::list, so the reference a thread holds stays valid while others are added or spliced away.
struct Connection {
    tcp::socket socket;
    bool closed = false;
    bool finished = false;
    std::thread thread;
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
};

// The path used for routing: query dropped; an absolute-form target loses its
// scheme and authority.
std::string route_path(std::string target) {
    auto scheme = target.find("://");
    if (scheme != std::string::npos && target.find('/') > scheme) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    auto q = target.find('?');
    if (q != std::string::npos) target.resize(q);
    return target;
}

}  // namespace

struct HttpServer::Impl {
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    uint16_t port = 0;
    std::thread accept_thread;

    mutable std::mutex m;
    std::condition_variable cv;  // wakes fault delays on shutdown
    bool stopping = false;
    std::list<Connection> connections;
    std::vector<std::shared_ptr<Gate>> gates;
    std::map<std::string, std::shared_ptr<const Reply>> routes;  // shared: bodies may be large
    std::function<bool(const RecordedRequest&, Reply&)> handler;
    std::vector<RecordedRequest> requests;
    std::map<std::string, std::size_t> counts;
    std::size_t open_connections = 0;
    std::size_t peak_connections = 0;
    // Counts requests from the moment they are recorded until respond() returns. This includes
    // requests held at a gate or sleeping in a delay.
    std::size_t in_flight = 0;
    std::size_t peak_in_flight = 0;

    // Binding port 0 lets the system pick a free port. It is read back before the accept thread
    // starts, so port() is valid once the constructor returns.
    void start() {
        tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen(net::socket_base::max_listen_connections);
        port = acceptor.local_endpoint().port();
        accept_thread = std::thread([this] { accept_loop(); });
    }

    // The order matters. stopping, the socket shutdowns and the gate openings happen under one
    // lock, so the accept loop either sees stopping or has already listed its connection. The
    // notify wakes pause(). The accept thread is joined before the list is taken, so no connection
    // is added after the swap.
    void stop() {
        {
            std::lock_guard lk(m);
            stopping = true;
            // Wakes the blocked accept (Linux answers it with EINVAL).
            ::shutdown(acceptor.native_handle(), SHUT_RDWR);
            for (auto& c : connections)
                if (!c.closed) ::shutdown(c.socket.native_handle(), SHUT_RDWR);
            for (auto& g : gates) g->open();
        }
        cv.notify_all();
        if (accept_thread.joinable()) accept_thread.join();
        // The list is moved out under the lock and joined without it: each serving thread locks m
        // just before it exits, so joining while holding m would deadlock.
        std::list<Connection> rest;
        {
            std::lock_guard lk(m);
            rest.swap(connections);
        }
        for (auto& c : rest)
            if (c.thread.joinable()) c.thread.join();
        beast::error_code ec;
        acceptor.close(ec);
    }

    // Joins the threads of connections that have ended.
    void reap() {
        std::list<Connection> done;
        {
            std::lock_guard lk(m);
            for (auto it = connections.begin(); it != connections.end();) {
                auto next = std::next(it);
                if (it->finished) done.splice(done.end(), connections, it);
                it = next;
            }
        }
        for (auto& c : done)
            if (c.thread.joinable()) c.thread.join();
    }

    void accept_loop() {
        for (;;) {
            tcp::socket s(ioc);
            beast::error_code ec;
            // The listener shutdown in stop() makes accept fail. Checking stopping first turns
            // that into a return rather than a retry. Other accept errors retry after 5 ms, so a
            // persistent error does not spin the thread.
            acceptor.accept(s, ec);
            {
                std::lock_guard lk(m);
                if (stopping) return;
            }
            if (ec) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            reap();
            // stopping is rechecked under the same lock that adds the connection and starts its
            // thread. stop(), which shuts down listed sockets under that lock, therefore cannot
            // miss one.
            std::lock_guard lk(m);
            if (stopping) return;
            auto& c = connections.emplace_back(std::move(s));
            ++open_connections;
            peak_connections = std::max(peak_connections, open_connections);
            c.thread = std::thread([this, &c] { serve(c); });
        }
    }

    // Sleeps unless the server stops first; false when it stops.
    bool pause(std::chrono::milliseconds d) {
        // A zero or negative duration does not wait; it only reports whether the server is
        // stopping.
        std::unique_lock lk(m);
        if (d.count() > 0) cv.wait_for(lk, d, [&] { return stopping; });
        return !stopping;
    }

    // Registers the gate so stop() can open it; the find keeps one entry per gate even when many
    // replies share it. pass() runs without m, because other serving threads need m to record
    // requests. It returns false if the server began stopping while the request was held.
    bool hold_at(const std::shared_ptr<Gate>& gate) {
        {
            std::lock_guard lk(m);
            if (stopping) return false;
            if (std::find(gates.begin(), gates.end(), gate) == gates.end()) gates.push_back(gate);
        }
        gate->pass();
        std::lock_guard lk(m);
        return !stopping;
    }

    // The handler is copied under the lock and called without it. Handlers can therefore run long
    // or in parallel, and a test that replaces the handler does not race a call in progress.
    // Routed replies are shared pointers, so a route replaced mid-send stays alive.
    std::shared_ptr<const Reply> resolve(const RecordedRequest& rr) {
        std::function<bool(const RecordedRequest&, Reply&)> fn;
        {
            std::lock_guard lk(m);
            fn = handler;
        }
        Reply reply;
        if (fn && fn(rr, reply)) return std::make_shared<const Reply>(std::move(reply));
        {
            std::lock_guard lk(m);
            auto it = routes.find(route_path(rr.target));
            if (it != routes.end()) return it->second;
        }
        auto nf = std::make_shared<Reply>();
        nf->status = 404;
        nf->body = "Not Found";
        return nf;
    }

    // Writes the reply; false when the connection must not be reused.
    bool respond(tcp::socket& sock, const Reply& reply, bool head, bool keep_alive) {
        if (reply.gate && !hold_at(reply.gate)) return false;
        if (!pause(reply.delay_headers)) return false;

        // With the default cut_after of SIZE_MAX this is never true.
        bool cut = reply.cut_after < reply.body.size();
        bool has_length = false;
        std::string head_text = "HTTP/1.1 " + std::to_string(reply.status) + " ";
        head_text += std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status)));
        head_text += "\r\n";
        for (auto& [k, v] : reply.headers) {
            if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) has_length = true;
            head_text += k + ": " + v + "\r\n";
        }
        if (!has_length) head_text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        if (!keep_alive || cut) head_text += "Connection: close\r\n";
        head_text += "\r\n";

        beast::error_code ec;
        std::size_t body_len = head ? 0 : std::min(reply.body.size(), reply.cut_after);
        if (reply.body_gate) {
            // first is clipped to the bytes actually sent. For HEAD, body_len is 0, so the headers
            // go out and the hold happens before an empty remainder. With a 100-byte body and
            // body_gate_at 40, the headers and 40 bytes are sent, the gate is held, then 60 bytes
            // follow.
            const std::size_t first = std::min(reply.body_gate_at, body_len);
            std::array<net::const_buffer, 2> bufs{net::buffer(head_text), net::buffer(reply.body.data(), first)};
            net::write(sock, bufs, ec);
            if (ec || !hold_at(reply.body_gate)) return false;
            net::write(sock, net::buffer(reply.body.data() + first, body_len - first), ec);
        } else if (reply.stall_body.count() > 0) {
            net::write(sock, net::buffer(head_text), ec);
            if (ec || !pause(reply.stall_body)) return false;
            net::write(sock, net::buffer(reply.body.data(), body_len), ec);
        } else {
            std::array<net::const_buffer, 2> bufs{net::buffer(head_text), net::buffer(reply.body.data(), body_len)};
            net::write(sock, bufs, ec);
        }
        if (ec) return false;
        // Shutting down the send side lets the client see end of stream short of the declared
        // length; the connection is then not reused.
        if (cut && !head) {
            sock.shutdown(tcp::socket::shutdown_send, ec);
            return false;
        }
        return keep_alive;
    }

    // Beast's parser takes one message, so a fresh one is built per request. buf persists across
    // iterations, carrying bytes already read beyond the last message. Bodies are limited to 1 GiB
    // and headers to 64 KiB. Any read error, including the peer closing or stop()'s shutdown, ends
    // the loop.
    void serve(Connection& c) {
        beast::flat_buffer buf;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(std::uint64_t(1) << 30);
            parser.header_limit(1 << 16);
            beast::error_code ec;
            bhttp::read(c.socket, buf, parser, ec);
            if (ec) break;
            auto& req = parser.get();

            RecordedRequest rr;
            rr.method = std::string(req.method_string());
            rr.target = std::string(req.target());
            for (auto& f : req.base()) rr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            // The body is moved into rr after the headers are copied. requests then keeps its own
            // copy of rr, and the same rr is handed to the handler.
            rr.body = std::move(req.body());
            {
                std::lock_guard lk(m);
                requests.push_back(rr);
                ++counts[route_path(rr.target)];
                ++in_flight;
                peak_in_flight = std::max(peak_in_flight, in_flight);
            }
            bool keep = false;
            try {
                auto reply = resolve(rr);
                // req stays valid here because the parser is still alive. keep_alive() follows the
                // request's HTTP version and Connection header.
                keep = respond(c.socket, *reply, rr.method == "HEAD", req.keep_alive());
            } catch (...) {
                keep = false;  // a throwing handler just drops the connection
            }
            {
                std::lock_guard lk(m);
                --in_flight;
            }
            if (!keep) break;
        }
        // The close and the closed flag share the lock that stop() uses when it shuts down sockets
        // not marked closed, so stop() never touches a closed socket.
        std::lock_guard lk(m);
        beast::error_code ec;
        c.socket.close(ec);
        c.closed = true;
        c.finished = true;
        --open_connections;
    }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

// Blocks until the accept thread and every connection thread are joined; any request held at a
// gate is released first.
HttpServer::~HttpServer() { impl_->stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Replaces any earlier reply for the path. A request already being answered keeps the old reply
// through its shared pointer.
void HttpServer::route(const std::string& path, Reply reply) {
    std::lock_guard lk(impl_->m);
    impl_->routes[path] = std::make_shared<const Reply>(std::move(reply));
}

void HttpServer::handler(std::function<bool(const RecordedRequest&, Reply&)> fn) {
    std::lock_guard lk(impl_->m);
    impl_->handler = std::move(fn);
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lk(impl_->m);
    return impl_->requests;
}

// path is compared as route_path() reduced it, so "/a" also counts "/a?x=1".
std::size_t HttpServer::request_count(const std::string& path) const {
    std::lock_guard lk(impl_->m);
    auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

std::size_t HttpServer::peak_connections() const {
    std::lock_guard lk(impl_->m);
    return impl_->peak_connections;
}

std::size_t HttpServer::peak_in_flight() const {
    std::lock_guard lk(impl_->m);
    return impl_->peak_in_flight;
}

// Returns the first match in the order the headers were received, comparing names with iequals.
std::optional<std::string> header_of(const RecordedRequest& r, std::string_view name) {
    for (auto& [k, v] : r.headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Example with status 302: "/hop/2" answers 302 to "/hop/1", then 302 to "/hop/0", which answers
// 200 "end". Other targets fall through to the routes. A non-numeric suffix makes stoi throw, and
// serve() then drops the connection.
void serve_hops(HttpServer& server, unsigned status) {
    server.handler([status](const RecordedRequest& rq, Reply& r) {
        if (rq.target.rfind("/hop/", 0) != 0) return false;
        int n = std::stoi(rq.target.substr(5));
        if (n == 0) {
            r.body = "end";
        } else {
            r.status = status;
            r.headers = {{"Location", "/hop/" + std::to_string(n - 1)}};
        }
        return true;
    });
}

}  // namespace sorvel::testkit
