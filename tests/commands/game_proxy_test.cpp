/*
 * Tests a local HTTP proxy that sits between the game and its game server, first through its
 * helper functions (address splitting, target and header rewriting, transfer-coding checks, answer
 * heads, the decoded copy for the tracker) and then end to end. The end-to-end tests start the
 * proxy with start_proxy against test servers (HttpServer, Streamer, SlowReader, FullBacklog,
 * FakeName) and speak raw HTTP to it through Game or RawClients connections. Each such test checks
 * what reached the server, what came back, and how the connection ended: orderly close, reset or
 * kept alive. Several tests change process-wide state (the http_proxy variable, RLIMIT_NOFILE,
 * APP_HANDLE, RPC_DATA, the presence sink) and undo it when their scope ends. kWays runs the fault
 * tests twice, once over the proxy's own connection and once through libcurl.
 */
#include "commands/game_proxy.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "commands/proxy_forward.hpp"
#include "commands/proxy_upstream.hpp"
#include "game_state/game_state.hpp"
#include "kit/http_server.hpp"
#include "kit/recording_app.hpp"
#include "kit/wait_until.hpp"
#include "rpc_data/rpc_data.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Compresses in a single deflate call with Z_FINISH into a buffer sized by deflateBound, so all
// output fits at once and the string is then trimmed to total_out bytes.
std::string gzip(const std::string& in) {
    z_stream z{};
    // Window bits 15 + 16 make zlib write a gzip header and trailer instead of a zlib one; 9 is
    // the memory level.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One connection of "the game" to the proxy, speaking raw HTTP. Every read
// waits for the socket in poll() with a deadline, so a proxy that never
// answers fails the test (with an exception) instead of hanging it.
class Game {
public:
    // The guard is how long any single read may wait for data; the connect is synchronous, so it
    // throws boost::system::system_error when nothing listens on the port.
    explicit Game(uint16_t port, std::chrono::milliseconds guard = std::chrono::seconds(60))
        : socket_(ioc_), guard_(guard) {
        socket_.connect({net::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::string& raw) { net::write(socket_, net::buffer(raw)); }
    // The answer's head as sent, line by line (a parser would group repeated names).
    std::vector<std::string> read_head_lines() {
        // A head already sitting in buf_ from an earlier read is found before anything more is
        // read from the socket.
        std::size_t n = 0;
        for (;;) {
            std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
            if (auto end = have.find("\r\n\r\n"); end != std::string_view::npos) {
                // n counts the four terminator bytes, e.g. "HTTP/1.1 200 OK\r\n\r\n" has end 15
                // and n 19.
                n = end + 4;
                break;
            }
            // Body bytes read along with the head stay in buf_ after the head is consumed, where
            // read_some_bytes and read_to_end count them.
            auto got = guarded().read_some(buf_.prepare(16 * 1024));
            buf_.commit(got);
        }
        std::string head(static_cast<const char*>(buf_.data().data()), n);
        buf_.consume(n);
        std::vector<std::string> lines;
        // Because the head ends in "\r\n\r\n", find always succeeds here, and the empty line (end
        // == at) stops the split before the terminator.
        for (std::size_t at = 0; at < head.size();) {
            auto end = head.find("\r\n", at);
            if (end == at) break;
            lines.push_back(head.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }
    // Reads up to n bytes of body; fewer when the connection ends.
    std::size_t read_some_bytes(std::size_t n) {
        // Body bytes already buffered count first, e.g. 10 KiB that arrived with the head leaves n
        // - 10 KiB to read from the socket.
        std::size_t got = std::min(n, buf_.size());
        buf_.consume(got);
        // The bytes are read into scratch space and dropped: only their count matters to the
        // tests.
        std::vector<char> tmp(64 * 1024);
        while (got < n) {
            boost::system::error_code ec;
            // Each read asks for no more than is still wanted, so bytes past n stay in the socket.
            auto k = guarded().read_some(net::buffer(tmp.data(), std::min(tmp.size(), n - got)), ec);
            // An end of the connection (eof or reset) stops the count early; a deadline still
            // throws from the guard.
            if (ec) break;
            got += k;
        }
        return got;
    }
    // Reads to the end of the connection: the bytes that came after what was
    // read before, and how it ended (eof: an orderly close).
    std::pair<uint64_t, boost::system::error_code> read_to_end() {
        // Buffered bytes count toward the total and are then dropped.
        uint64_t got = buf_.size();
        buf_.consume(buf_.size());
        std::vector<char> tmp(256 * 1024);
        for (;;) {
            boost::system::error_code ec;
            // Only an error ends the loop; the tests tell an orderly close (eof) from a reset
            // (connection_reset) by the code returned.
            got += guarded().read_some(net::buffer(tmp), ec);
            if (ec) return {got, ec};
        }
    }
    // True when the proxy has closed the connection (nothing more comes).
    bool closed_by_proxy() {
        // Unread data means the proxy still sent something, so the connection is not reported
        // closed.
        if (buf_.size() > 0) return false;
        char c;
        boost::system::error_code ec;
        // Blocks (within the guard) until a byte or the end of the connection arrives; a byte
        // received means not closed.
        guarded().read_some(net::buffer(&c, 1), ec);
        return ec == net::error::eof || ec == net::error::connection_reset;
    }
    // Waits, without reading, until the proxy has reset the connection.
    bool wait_reset() {
        // Polls the kernel's TCP state every 20 ms instead of reading, so unread data in the
        // receive queue does not hide the reset; a peer's orderly close leaves the socket in
        // CLOSE_WAIT, not TCP_CLOSE.
        const auto until = std::chrono::steady_clock::now() + guard_;
        while (std::chrono::steady_clock::now() < until) {
            tcp_info info{};
            socklen_t len = sizeof info;
            if (getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                info.tcpi_state == TCP_CLOSE)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Whether anything arrives within `d` (a short look, for what must not come).
    bool readable_within(std::chrono::milliseconds d) {
        // Buffered data counts as arrived, as does an end of the connection, which also makes poll
        // report the socket readable.
        if (buf_.size() > 0) return true;
        pollfd p{socket_.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, int(d.count())) > 0;
    }
    // Reads one answer; a HEAD answer has no body whatever it declares.
    bhttp::response<bhttp::string_body> read(bool head = false) {
        // skip(head) tells Beast the answer has no body; the 1 GiB body limit lets answers of 12
        // or 64 MiB parse, well above Beast's default limit.
        bhttp::response_parser<bhttp::string_body> p;
        p.skip(head);
        p.body_limit(1 << 30);
        // Beast reads through Guarded, so each underlying read is preceded by the deadline wait;
        // bytes left in buf_ from earlier reads are parsed first.
        auto g = guarded();
        bhttp::read(g, buf_, p);
        return p.release();
    }
    bhttp::response<bhttp::string_body> ask(const std::string& raw, bool head = false) {
        send(raw);
        return read(head);
    }
    void close() { socket_.close(); }

private:
    // The socket for reading, behind the deadline.
    struct Guarded {
        Game& g;
        template <class Buffers>
        std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
            g.wait_readable();
            return g.socket_.read_some(b, ec);
        }
        template <class Buffers>
        std::size_t read_some(const Buffers& b) {
            g.wait_readable();
            return g.socket_.read_some(b);
        }
    };
    Guarded guarded() { return Guarded{*this}; }
    // A poll timeout throws; a readable socket or a poll error falls through to the read, which
    // then reports its own result.
    void wait_readable() {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        const int r = ::poll(&p, 1, int(guard_.count()));
        if (r == 0)
            throw std::runtime_error("the proxy sent nothing for " + std::to_string(guard_.count()) + " ms");
    }

    // The io_context only backs the socket; every operation here is synchronous, so it is never
    // run.
    net::io_context ioc_;
    tcp::socket socket_;
    // Bytes received but not yet consumed, shared by every read method, so mixing them on one
    // connection keeps their order.
    boost::beast::flat_buffer buf_;
    std::chrono::milliseconds guard_;
};

std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// What reached the tracker: the presence of an accept-invite answer.
struct TrackerWatch {
    std::mutex m;
    std::vector<std::string> details;
    TrackerWatch() {
        {
            // Name tables that an earlier test loaded would name the event.
            std::lock_guard lk(RPC_DATA.m);
            RPC_DATA.value.reset();
        }
        set_server_name("Srv");
        // The sink may be called from the proxy's threads, so details is only touched under m.
        set_presence_sink([this](const PresenceActivity& a) {
            std::lock_guard lk(m);
            details.push_back(*a.details);
            return Status();
        });
    }
    // Clears the sink, so presence sent after this watch is gone no longer reaches its freed
    // fields.
    ~TrackerWatch() { set_presence_sink({}); }
    std::vector<std::string> seen() {
        // Returns a copy, taken under the lock, that the test can compare freely.
        std::lock_guard lk(m);
        return details;
    }
};

// Reads the kernel's IPv4 socket table: each row gives slot, local address:port in hex, remote,
// and state, where "0A" is the listening state; true only if at least one listener on the port
// exists and every one of them is bound to the loopback address as the table prints it.
bool listens_on_loopback_only(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[16];
    // The port is matched as four upper-case hex digits after a colon, e.g. 8680 gives ":21E8".
    std::snprintf(want, sizeof want, ":%04X", port);
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string sl, local, remote, st;
        ss >> sl >> local >> remote >> st;
        if (st != "0A" || local.size() < 5 || local.substr(local.size() - 5) != want) continue;
        found = true;
        // A listener on the same port bound to any other address, such as all addresses, fails the
        // check at once.
        if (local.substr(0, 8) != "0100007F") return false;
    }
    return found;
}

// A game server that answers every request with a head and then a body it
// writes for as long as the proxy takes it: `length` bytes, or chunks without
// end when `length` is 0; or, with `stall`, nothing at all. Tells when its
// connection has ended.
class Streamer {
public:
    explicit Streamer(uint64_t length = 0, bool stall = false)
        : length_(length), stall_(stall), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the acceptor breaks a blocking accept, and shutting down the connection breaks
    // a blocking read or write, so join cannot wait for the proxy.
    ~Streamer() {
        stop_ = true;
        boost::system::error_code ec;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (tcp::socket* c = conn_) ::shutdown(c->native_handle(), SHUT_RDWR);
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // Waits (generously) until the proxy has closed the server's connection.
    bool wait_ended() {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return ended_; });
    }
    // True once read_until has returned for the one request, whatever its result.
    bool wait_request() {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return requests_ > 0; });
    }
    // Counts body bytes written, without chunk framing.
    uint64_t sent() const { return sent_; }

private:
    void serve() {
        boost::system::error_code ec;
        tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        // A stopped or failed accept ends the thread without setting ended_.
        if (ec || stop_) return;
        // conn_ points to this local socket only while serve runs; it is cleared at the end so the
        // destructor never shuts down a destroyed socket.
        conn_ = &s;
        boost::asio::streambuf in;
        // Reads only up to the end of the head; the request is not otherwise checked.
        net::read_until(s, in, "\r\n\r\n", ec);
        {
            std::lock_guard lk(m_);
            ++requests_;
        }
        cv_.notify_all();
        if (!ec && stall_) {
            char c;
            // A stalling server reads instead of answering, so the read ends only when the proxy
            // closes or resets the connection.
            s.read_some(net::buffer(&c, 1), ec);  // until the proxy lets go
        } else if (!ec) {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
            // For example, a length of 64 MiB gives "Content-Length: 67108864" and a length of 0
            // gives a chunked answer.
            head += length_ ? "Content-Length: " + std::to_string(length_) + "\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n";
            net::write(s, net::buffer(head), ec);
            const std::string piece(64 * 1024, 'x');
            char size[32];
            // The chunk-size line is hex: 64 KiB gives "10000\r\n".
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            // With a length, the loop ends once it is all sent; without one, only a write error
            // (the proxy letting go) or stop_ ends it.
            while (!ec && !stop_ && (length_ == 0 || sent_ < length_)) {
                if (length_) {
                    // The last piece is shortened, e.g. a 100 KiB length is written as 64 KiB and
                    // then 36 KiB.
                    auto n = std::min<uint64_t>(piece.size(), length_ - sent_);
                    net::write(s, net::buffer(piece.data(), n), ec);
                    if (!ec) sent_ += n;
                } else {
                    // Each chunk goes out as size line, data and CRLF in one gather write; no last
                    // chunk is ever sent.
                    std::array<net::const_buffer, 3> b{net::buffer(size, std::strlen(size)), net::buffer(piece),
                                                       net::buffer("\r\n", 2)};
                    net::write(s, b, ec);
                    if (!ec) sent_ += piece.size();
                }
            }
            if (!ec) {
                char c;
                // After a whole body, the server waits for the proxy to close before reporting the
                // end.
                s.read_some(net::buffer(&c, 1), ec);  // until the proxy closes
            }
        }
        {
            std::lock_guard lk(m_);
            // Set under m_ so the condition wait in wait_ended sees it.
            ended_ = true;
        }
        cv_.notify_all();
        conn_ = nullptr;
    }

    // 0 selects an endless chunked body.
    uint64_t length_;
    bool stall_;
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Atomic because the destructor reads it on the test thread while serve sets and clears it.
    std::atomic<tcp::socket*> conn_{nullptr};
    // Atomic because sent() reads it while serve is still writing.
    std::atomic<uint64_t> sent_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool ended_ = false;
    int requests_ = 0;
};

}  // namespace

TEST(ProxyAddress, SplitsTheServerAddress) {
    struct Case {
        const char* ip;
        const char* base;
        const char* path;
    };
    for (auto c : {Case{"https://game.example:8443/nfsw/Engine.svc", "https://game.example:8443", "/nfsw/Engine.svc"},
                   Case{"https://game.example:8443", "https://game.example:8443", "/"},
                   Case{"game.example:8680", "http://game.example:8680", "/"},
                   Case{"http://10.0.0.1/Engine.svc/", "http://10.0.0.1", "/Engine.svc/"},
                   Case{"https:game.example/x", "https://https:game.example", "/x"}}) {
        auto a = split_server_address(c.ip);
        EXPECT_EQ(a.upstream_base, c.base) << c.ip;
        EXPECT_EQ(a.request_path, c.path) << c.ip;
    }
}

// Keeps the order and any repeated names, which the header tests depend on.
proxy::Fields fields_of(const std::vector<std::pair<std::string, std::string>>& in) {
    proxy::Fields out;
    for (auto& [k, v] : in) out.push_back({k, v});
    return out;
}

TEST(ProxyForward, TargetsMethodsAndHeaders) {
    struct Target {
        const char* in;
        const char* out;  // null: malformed
    };
    // Origin-form targets pass unchanged, even with a second '?'; http and https absolute forms,
    // in any case, keep only path and query, with "/" for an empty path. Empty, "*", relative,
    // authority-form, other schemes, an empty host and a bare query are rejected.
    for (auto c : {Target{"/a/b?x=1?y", "/a/b?x=1?y"}, {"http://h:1/a?q", "/a?q"}, {"http://h:1", "/"},
                   {"http://h:1?q=1", "/?q=1"}, {"HTTPS://h/x", "/x"}, {"/", "/"}, {"", nullptr}, {"*", nullptr},
                   {"x", nullptr}, {"a/b", nullptr}, {"127.0.0.1:443", nullptr}, {"ftp://h/x", nullptr},
                   {"http:///x", nullptr}, {"?q", nullptr}}) {
        std::string pq;
        const bool ok = proxy::path_and_query(c.in, pq);
        EXPECT_EQ(ok, c.out != nullptr) << c.in;
        if (ok && c.out) {
            EXPECT_EQ(pq, c.out) << c.in;
        }
    }
    // The query runs from the first '?' up to the next one: "/a?x=1?y=2" gives "x=1", and no '?'
    // gives an empty string.
    EXPECT_EQ(proxy::tracker_query("/a?x=1?y=2"), "x=1");
    EXPECT_EQ(proxy::tracker_query("/a"), "");
    // The path ends at the first '?', so the query never takes part in path matching.
    EXPECT_EQ(proxy::request_path("/a/User/GetPermanentSession?x"), "/a/User/GetPermanentSession");
    // In this table TRACE, an unknown method and a lower-case "post" all become GET, while HEAD,
    // OPTIONS and PATCH are kept.
    for (auto [in, out] : {std::pair{"TRACE", "GET"}, {"BREW", "GET"}, {"HEAD", "HEAD"}, {"OPTIONS", "OPTIONS"},
                           {"PATCH", "PATCH"}, {"post", "GET"}})
        EXPECT_EQ(proxy::upstream_method(in), out) << in;

    const std::vector<std::pair<std::string, std::string>> in = {
        {"Host", "127.0.0.1:9"}, {"X-A", "1"},        {"Connection", "keep-alive, X-Drop"},
        {"X-Drop", "d"},         {"x-a", "2"},        {"Keep-Alive", "5"},
        {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}, {"Expect", "100-continue"},
        {"Upgrade", "h2c"},      {"Accept", "*/*"}};
    proxy::Fields out;
    proxy::upstream_fields(fields_of(in), out);
    // Host, Connection and the X-Drop it names, Keep-Alive, Content-Length, Transfer-Encoding,
    // Expect and Upgrade are dropped; the two spellings of X-A merge into one field with the first
    // name and the last value.
    EXPECT_EQ(out, (proxy::Fields{{"X-A", "2"}, {"Accept", "*/*"}}));
}

TEST(ProxyForward, TransferCodingsOfARequest) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    // 0 means the request may be forwarded. Only a lone "chunked", in any case, passes; an unknown
    // coding or one before chunked gives 501; chunked not last, a repeated header or an empty
    // value gives 400.
    for (auto& c : std::vector<Case>{{{}, 0},
                                     {{{"Transfer-Encoding", "chunked"}}, 0},
                                     {{{"transfer-encoding", "Chunked"}}, 0},
                                     {{{"Transfer-Encoding", "xchunked"}}, 501},
                                     {{{"Transfer-Encoding", "gzip, chunked"}}, 501},
                                     {{{"Transfer-Encoding", "identity"}}, 501},
                                     {{{"Transfer-Encoding", "chunked, gzip"}}, 400},
                                     {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400},
                                     {{{"Transfer-Encoding", ""}}, 400}}) {
        EXPECT_EQ(proxy::check_transfer_coding(fields_of(c.headers)), c.status)
            << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

TEST(ProxyForward, AnswerHeadKeepsTheServersOrder) {
    const std::vector<std::pair<std::string, std::string>> server = {
        {"Set-Cookie", "a=1"}, {"X-Multi", "one"}, {"Transfer-Encoding", "chunked"}, {"Set-Cookie", "b=2"},
        {"Content-Length", "99"}, {"X-Multi", "two"}, {"Connection", "close"}};
    struct Case {
        unsigned version;
        proxy::Framing framing;
        bool keep;
        const char* tail;
    };
    // The server's Transfer-Encoding, Content-Length and Connection are dropped and the framing
    // chosen by the caller is written last: a length of 5, chunked, a close (HTTP/1.0 without
    // keep-alive), or an HTTP/1.0 length with an explicit keep-alive.
    for (auto c : {Case{11, proxy::Framing::length, true, "Content-Length: 5\r\n\r\n"},
                   Case{11, proxy::Framing::chunked, true, "Transfer-Encoding: chunked\r\n\r\n"},
                   Case{10, proxy::Framing::close, false, "Connection: close\r\n\r\n"},
                   Case{10, proxy::Framing::length, true, "Content-Length: 5\r\nConnection: keep-alive\r\n\r\n"}}) {
        std::string out;
        proxy::append_answer_head(out, c.version, 200, fields_of(server), c.framing, 5, c.keep);
        EXPECT_EQ(out, std::string(c.version == 10 ? "HTTP/1.0" : "HTTP/1.1") +
                           " 200 OK\r\nSet-Cookie: a=1\r\nX-Multi: one\r\nSet-Cookie: b=2\r\nX-Multi: two\r\n" + c.tail);
    }
    std::string head;
    // With as_server, the server's own Content-Length of 99 passes through on a 304, an answer
    // that has no body.
    proxy::append_answer_head(head, 11, 304, fields_of({{"Content-Length", "99"}}), proxy::Framing::as_server, 0, true);
    EXPECT_EQ(head, "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n");
}

TEST(ProxyForward, TrackerCopyIsDecodedAndBounded) {
    std::string scratch;
    const std::string text = "<EventId>1</EventId>";
    const proxy::Fields gz = {{"Content-Encoding", "gzip"}}, upper = {{"Content-Encoding", "GZIP"}};
    // Only a lowercase "gzip" encoding is decoded in these cases; the decoded text must also be
    // valid UTF-8.
    EXPECT_EQ(proxy::tracker_text(gz, gzip(text), scratch), text);
    EXPECT_EQ(proxy::tracker_text(upper, gzip(text), scratch), std::nullopt);  // raw bytes are not UTF-8
    EXPECT_EQ(proxy::tracker_text(upper, text, scratch), text);
    EXPECT_EQ(proxy::tracker_text({}, "\xff\xfe", scratch), std::nullopt);
    EXPECT_EQ(proxy::tracker_text(gz, "not gzip", scratch), std::nullopt);
    // A gzip stream cut after 10 bytes fails to decode and gives no copy.
    EXPECT_EQ(proxy::tracker_text(gz, gzip(text).substr(0, 10), scratch), std::nullopt);
    // A bomb: 64 MiB of zeros in a few dozen KiB.
    const std::string bomb = gzip(std::string(64u << 20, '\0'));
    EXPECT_LT(bomb.size(), 1u << 20);
    EXPECT_EQ(proxy::tracker_text(gz, bomb, scratch), std::nullopt);
    // One byte over kTrackerCopyLimit is refused even without any encoding, so the bound applies
    // to the raw copy as well as the decoded one.
    EXPECT_EQ(proxy::tracker_text({}, std::string(proxy::kTrackerCopyLimit + 1, 'a'), scratch), std::nullopt);
}

// Starts a fresh proxy for each test in front of a fresh HttpServer; the base URL ends in "//",
// yet the targets the server sees carry no extra slash.
class Proxy : public ::testing::Test {
protected:
    void SetUp() override {
        // start_proxy yields the proxy's listening port or an error.
        auto p = start_proxy(server.base_url() + "//");
        ASSERT_TRUE(p.ok()) << p.error();
        port = *p;
    }
    HttpServer server;
    uint16_t port = 0;
};

// On one kept-alive connection: TRACE is sent upstream as GET, the target keeps both '?', the
// hop-by-hop X-Hop is dropped, Host names the server, repeated X-A becomes its last value, and
// repeated Set-Cookie fields come back in order.
TEST_F(Proxy, ForwardsRequestsAndAnswersUnchanged) {
    ASSERT_TRUE(listens_on_loopback_only(port));
    server.route("/Engine.svc/echo", Reply{201, "body!", {{"Set-Cookie", "a=1"}, {"X-Y", "z"}, {"Set-Cookie", "b=2"}}});
    Game game(port);
    auto r = game.ask("TRACE /Engine.svc/echo?x=1?y HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\nX-A: 2\r\n"
                      "Connection: keep-alive, X-Hop\r\nX-Hop: h\r\n\r\n");
    EXPECT_EQ(r.result_int(), 201);
    EXPECT_EQ(r.body(), "body!");
    std::vector<std::string> cookies;
    for (auto& f : r.base())
        if (f.name_string() == "Set-Cookie") cookies.emplace_back(f.value());
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

    // Same connection: a POST with a body, then HEAD.
    auto p = game.ask("POST /Engine.svc/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Type: text/xml\r\n\r\nDATA");
    EXPECT_EQ(p.result_int(), 201);
    auto h = game.ask("HEAD /Engine.svc/echo HTTP/1.1\r\nHost: x\r\n\r\n", true);
    EXPECT_EQ(h.result_int(), 201);
    // A HEAD answer carries the length a GET would get, 5, with no body bytes.
    EXPECT_EQ(h[bhttp::field::content_length], "5");

    auto seen = server.requests();
    // Three requests arrived, which shows the one game connection was reused for all of them.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/Engine.svc/echo?x=1?y");
    int a_headers = 0;
    for (auto& [k, v] : seen[0].headers) {
        EXPECT_NE(k, "X-Hop");
        if (k == "Host") {
            EXPECT_EQ(v, "127.0.0.1:" + std::to_string(server.port()));
        }
        if (k == "X-A") {
            ++a_headers;
            EXPECT_EQ(v, "2");
        }
    }
    EXPECT_EQ(a_headers, 1);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "DATA");
    EXPECT_EQ(seen[2].method, "HEAD");
}

TEST_F(Proxy, GzipChunkedAndRedirectAnswers) {
    // The watch clears the name tables, so the presence detail shows the raw event number 42.
    TrackerWatch watch;
    const std::string xml = "<LobbyInfo><EventId>42</EventId></LobbyInfo>";
    const std::string packed = gzip(xml);
    server.route("/matchmaking/acceptinvite", Reply{200, packed, {{"Content-Encoding", "gzip"}}});
    server.route("/chunked", Reply{200, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}}});
    server.route("/moved", Reply{302, "", {{"Location", "/elsewhere"}}});
    Game game(port);

    auto g = game.ask(get("/matchmaking/acceptinvite"));
    // The game gets the compressed bytes unchanged, while the tracker gets the decoded text.
    EXPECT_EQ(g.body(), packed);  // still compressed, byte for byte
    EXPECT_EQ(g[bhttp::field::content_encoding], "gzip");
    EXPECT_EQ(watch.seen(), (std::vector<std::string>{"In Lobby: EVENT:42"}));

    auto c = game.ask(get("/chunked"));
    // The proxy removes the chunking and sends the 11 bytes of "hello" plus " world" with a length
    // instead.
    EXPECT_EQ(c.body(), "hello world");
    EXPECT_EQ(c[bhttp::field::transfer_encoding], "");
    EXPECT_EQ(c[bhttp::field::content_length], "11");

    auto m = game.ask(get("/moved"));
    EXPECT_EQ(m.result_int(), 302);
    EXPECT_EQ(m[bhttp::field::location], "/elsewhere");
    // The redirect goes to the game as it is; the proxy never follows it upstream.
    EXPECT_EQ(server.request_count("/elsewhere"), 0u);
}

TEST_F(Proxy, UnreachableServerGives502) {
    // Destroying the server frees its port, so the proxy starts without trouble and fails only
    // when a request tries to connect.
    HttpServer* gone = new HttpServer();
    const std::string base = gone->base_url();
    delete gone;  // the port is closed now
    auto p = start_proxy(base);
    ASSERT_TRUE(p.ok());
    Game game(*p);
    auto r = game.ask(get("/x"));
    EXPECT_EQ(r.result_int(), 502);
    EXPECT_EQ(r.body(), "Bad Gateway");
}

TEST_F(Proxy, OversizedRequestsAreRefused) {
    {
        Game game(port);
        // The Content-Length alone is enough for a 413; the body is never sent.
        auto r = game.ask("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(proxy::kBodyLimit + 1) +
                          "\r\n\r\n");
        EXPECT_EQ(r.result_int(), 413);
    }
    {
        Game game(port);
        // A single header value of kHeaderLimit bytes pushes the head over the limit, giving 431.
        auto r = game.ask(get("/x", "X-Big: " + std::string(proxy::kHeaderLimit, 'a') + "\r\n"));
        EXPECT_EQ(r.result_int(), 431);
    }
    {
        Game game(port);
        auto r = game.ask("NOT HTTP\r\n\r\n");
        EXPECT_EQ(r.result_int(), 400);
    }
    // None of the three refused requests reached the server.
    EXPECT_EQ(server.requests().size(), 0u);
    // An Expect: 100-continue request is told to go on.
    Game game(port);
    // The proxy answers 100 itself before the body is sent; the final 404 comes from the server,
    // where /x has no route.
    game.send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    auto cont = game.read();
    EXPECT_EQ(cont.result_int(), 100);
    game.send("ok");
    EXPECT_EQ(game.read().result_int(), 404);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "ok");
}

TEST_F(Proxy, ASlowServerOrAGameThatLeavesHoldsNoOtherConnection) {
    auto gate = std::make_shared<Gate>();
    Reply slow{200, "slow"};
    slow.gate = gate;
    server.route("/slow", slow);
    server.route("/fast", Reply{200, "fast"});

    Game waiting(port), leaving(port), other(port);
    waiting.send(get("/slow"));
    leaving.send(get("/slow"));
    // Both /slow requests are held at the server before the leaving game closes, so its answer is
    // still pending when it goes.
    ASSERT_TRUE(gate->wait_for_waiting(2, std::chrono::seconds(30)));
    leaving.close();  // goes away before its answer
    // The other connection is served while two requests wait at the server and one of their games
    // has left.
    EXPECT_EQ(other.ask(get("/fast")).body(), "fast");
    gate->open();
    EXPECT_EQ(waiting.read().body(), "slow");
    EXPECT_EQ(other.ask(get("/fast")).body(), "fast");
}

TEST_F(Proxy, SessionRequestsAnnounceTheRunningGameOnceTheLaunchHasStoredTheHandle) {
    auto app = std::make_shared<RecordingApp>();
    {
        std::lock_guard lk(APP_HANDLE.m);
        APP_HANDLE.value = nullptr;
    }
    Game game(port);
    // With no stored handle, this session request announces nothing.
    game.ask(get("/nfsw/Engine.svc/User/GetPermanentSession"));
    {
        std::lock_guard lk(APP_HANDLE.m);
        APP_HANDLE.value = app;
    }
    game.ask(get("/nfsw/Engine.svc/User/GetPermanentSession"));
    // The path here is "/x"; the text after '?' is query and does not match.
    game.ask(get("/x?/User/GetPermanentSession"));
    game.ask("POST /Engine.svc/User/GetPermanentSession?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // Two announcements come from the second GET and the POST, whose query does not stop the path
    // match.
    EXPECT_EQ(app->payloads("game-running").size(), 2u);
    for (auto& e : app->events()) EXPECT_EQ(e.payload, "null");
    std::lock_guard lk(APP_HANDLE.m);
    // Leaves no handle behind for later tests.
    APP_HANDLE.value = nullptr;
}

TEST_F(Proxy, ANewStartStopsTheOldAcceptLoopButNotItsConnections) {
    server.route("/x", Reply{200, "x"});
    Game kept(port);
    EXPECT_EQ(kept.ask(get("/x")).body(), "x");
    // A second start opens a new port and stops accepting on the old one, while the connection
    // already accepted there is still served.
    auto next = start_proxy(server.base_url());
    ASSERT_TRUE(next.ok());
    EXPECT_NE(*next, port);
    EXPECT_EQ(kept.ask(get("/x")).body(), "x");
    // Nothing listens on the old port any more, so Game's synchronous connect throws.
    EXPECT_THROW(Game{port}, boost::system::system_error);
    Game fresh(*next);
    EXPECT_EQ(fresh.ask(get("/x")).body(), "x");
}

TEST(ProxyThroughCurl, AProxyFromTheEnvironmentIsUsed) {
    // With http_proxy set, the upstream goes through libcurl and that proxy.
    HttpServer outside;
    outside.route("/Engine.svc/x", Reply{200, "via proxy", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}});
    outside.route("/moved", Reply{301, "", {{"Location", "http://elsewhere.invalid/"}}});
    // The outside server plays the HTTP proxy, so it sees absolute targets and answers by path;
    // the game server's name is never looked up directly.
    setenv("http_proxy", outside.base_url().c_str(), 1);
    struct Unset {
        // Unsets rather than restores the variable when the test ends, on every path out of the
        // test.
        ~Unset() { unsetenv("http_proxy"); }
    } unset;
    auto port = start_proxy("http://game.invalid:8680");
    ASSERT_TRUE(port.ok()) << port.error();
    Game game(*port);
    auto r = game.ask(get("/Engine.svc/x?q=1", "X-A: 1\r\n"));
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "via proxy");
    int cookies = 0;
    for (auto& f : r.base()) cookies += f.name_string() == "Set-Cookie";
    EXPECT_EQ(cookies, 2);
    // libcurl does not follow the redirect either; the game gets the 301.
    EXPECT_EQ(game.ask(get("/moved")).result_int(), 301);  // not followed
    auto seen = outside.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The second request seen is the /moved one, so two requests in total means the Location was
    // not fetched.
    EXPECT_EQ(seen[0].target, "http://game.invalid:8680/Engine.svc/x?q=1");
}

TEST_F(Proxy, AnswerHeadersReachTheGameInTheServersOrder) {
    server.route("/order", Reply{200, "ok", {{"Set-Cookie", "a"}, {"X-Multi", "one"}, {"Set-Cookie", "b"}, {"X-Multi", "two"}}});
    Game game(port);
    game.send(get("/order"));
    // Reading raw lines keeps the order of the fields as sent.
    auto lines = game.read_head_lines();
    std::vector<std::string> named;
    for (auto& l : lines)
        if (l.rfind("Set-Cookie", 0) == 0 || l.rfind("X-Multi", 0) == 0) named.push_back(l);
    EXPECT_EQ(named, (std::vector<std::string>{"Set-Cookie: a", "X-Multi: one", "Set-Cookie: b", "X-Multi: two"}));
}

TEST_F(Proxy, RequestsThatCannotBeForwardedAreAnsweredHereAndSendNothingUpstream) {
    struct Case {
        std::string raw;
        unsigned status;
    };
    for (auto& c : std::vector<Case>{
             {"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n", 501},
             {"GET Engine.svc/x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
             {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
             {"GET 127.0.0.1:80 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
             {"GET ftp://h/x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
             {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
             {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
             {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
         }) {
        Game game(port);
        auto r = game.ask(c.raw);
        EXPECT_EQ(r.result_int(), c.status) << c.raw;
        // Each refusal closes the connection, which is why every case opens its own Game.
        EXPECT_FALSE(r.keep_alive()) << c.raw;
    }
    EXPECT_EQ(server.requests().size(), 0u);
    // An absolute-form target is fine.
    Game game(port);
    // The absolute-form target is reduced to "/x?q"; the server answers 404 because /x has no
    // route.
    EXPECT_EQ(game.ask("GET http://127.0.0.1/x?q HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 404);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/x?q");
}

TEST(ProxyStreaming, AnAnswerAboveTheTrackersBoundIsStreamedThrough) {
    // 64 MiB with a length: the game gets it all, with that length, as it comes.
    const uint64_t size = 64ull << 20;
    // A length of 64 MiB makes the Streamer send a Content-Length head and exactly that many
    // bytes.
    Streamer up(size);
    auto p = start_proxy(up.base_url());
    ASSERT_TRUE(p.ok()) << p.error();
    Game game(*p);
    game.send(get("/big"));
    auto lines = game.read_head_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Length: " + std::to_string(size)), lines.end());
    // The count includes body bytes that came with the head.
    EXPECT_EQ(game.read_some_bytes(size), size);
}

TEST(ProxyStreaming, AnEndlessAnswerStopsWhenTheGameLeaves) {
    Streamer up;  // chunks without end
    auto p = start_proxy(up.base_url());
    ASSERT_TRUE(p.ok()) << p.error();
    {
        Game game(*p);
        game.send(get("/endless"));
        auto lines = game.read_head_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Transfer-Encoding: chunked"), lines.end());
        // Past the tracker's bound, so the body is flowing through.
        const std::size_t want = proxy::kTrackerCopyLimit + (4u << 20);
        // Reading past the tracker's bound shows the body is streamed and not held; leaving the
        // block closes the game's connection.
        EXPECT_EQ(game.read_some_bytes(want), want);
    }  // the game closes its connection
    // The Streamer's write fails only once the proxy closes its upstream connection.
    EXPECT_TRUE(up.wait_ended()) << "the proxy went on reading after the game had gone";
}

TEST(ProxyStreaming, AGameThatLeavesBeforeTheAnswerEndsTheUpstreamRequest) {
    Streamer up(0, /*stall=*/true);
    auto p = start_proxy(up.base_url());
    ASSERT_TRUE(p.ok()) << p.error();
    {
        Game game(*p);
        game.send(get("/stalls"));
        // Waits until the request has reached the server, so the game leaves while the upstream
        // request is open.
        ASSERT_TRUE(up.wait_request());
    }
    EXPECT_TRUE(up.wait_ended()) << "the upstream request outlived the game's connection";
}

// Plain client sockets to a proxy on 127.0.0.1, closed with the test (a
// Game brings an io context, and its descriptors, along).
class RawClients {
public:
    // Only the address is set here; each open() makes its own socket.
    explicit RawClients(uint16_t port) {
        at_.sin_family = AF_INET;
        at_.sin_port = htons(port);
        at_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    RawClients(const RawClients&) = delete;
    RawClients& operator=(const RawClients&) = delete;
    // Closes every descriptor it opened, including ones whose connect failed.
    ~RawClients() {
        for (int fd : fds_) ::close(fd);
    }
    // A new connection, or -1.
    int open() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        // The descriptor is kept before connect, so a failed connect still gets closed and
        // operator[] indexes every socket opened.
        fds_.push_back(fd);
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&at_), sizeof at_) == 0 ? fd : -1;
    }
    // at() throws for an index past the sockets opened.
    int operator[](std::size_t i) const { return fds_.at(i); }

private:
    sockaddr_in at_{};
    std::vector<int> fds_;
};

TEST(ProxyLimitsTest, APartialRequestOrAnIdleConnectionIsClosed) {
    HttpServer server;
    server.route("/x", Reply{200, "x"});
    ProxyLimits limits;
    // A head not finished within 200 ms ends the connection; the other limits stay at their
    // defaults.
    limits.header_timeout = std::chrono::milliseconds(200);
    {
        auto p = start_proxy(server.base_url(), limits);
        ASSERT_TRUE(p.ok());
        Game slow(*p);
        slow.send("GET /x HTTP/1.1\r\nHost: x\r\n");  // never finished
        // The unfinished head is never forwarded, as the single request counted at the end shows.
        EXPECT_TRUE(slow.closed_by_proxy());
    }
    // Back to the defaults before setting only the idle limit.
    limits = {};
    limits.idle_timeout = std::chrono::milliseconds(200);
    auto p = start_proxy(server.base_url(), limits);
    ASSERT_TRUE(p.ok());
    Game idle(*p);
    EXPECT_EQ(idle.ask(get("/x")).body(), "x");
    // After one whole exchange, 200 ms of silence makes the proxy close the connection.
    EXPECT_TRUE(idle.closed_by_proxy());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ProxyLimitsTest, AtTheCapTheOldestWaitingConnectionMakesRoom) {
    HttpServer server;
    server.route("/x", Reply{200, "x"});
    ProxyLimits limits;
    limits.max_connections = 4;
    auto p = start_proxy(server.base_url(), limits);
    ASSERT_TRUE(p.ok());
    // With max_connections at 4, this connection and the three partial ones below fill the proxy.
    Game idle(*p);  // the oldest, but it has sent a whole request
    EXPECT_EQ(idle.ask(get("/x")).body(), "x");
    std::vector<std::unique_ptr<Game>> partial;
    for (int i = 0; i < 3; ++i) {
        partial.push_back(std::make_unique<Game>(*p));
        partial.back()->send("GET /x HTTP/1.1\r\n");
    }
    // Each newcomer is served; the partial requests go, oldest first.
    std::vector<std::unique_ptr<Game>> newcomers;
    for (int i = 0; i < 3; ++i) {
        newcomers.push_back(std::make_unique<Game>(*p));
        EXPECT_EQ(newcomers.back()->ask(get("/x")).body(), "x") << i;
        // Each newcomer at the cap pushes out the oldest partial request, not the older idle
        // connection: partial 0, then 1, then 2.
        EXPECT_TRUE(partial[i]->closed_by_proxy()) << i;
    }
    // Now all four are idle: the oldest of them goes.
    Game last(*p);
    EXPECT_EQ(last.ask(get("/x")).body(), "x");
    EXPECT_TRUE(idle.closed_by_proxy());
    for (auto& g : newcomers) EXPECT_EQ(g->ask(get("/x")).body(), "x");
}

TEST(ProxyLimitsTest, ManySlowConnectionsLeaveFilesForTheRestOfTheLauncher) {
    // A low file limit for this test, as on a desktop session.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Keeps a higher limit at 512, so the proxy's share of files is at most 128 here.
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
        rlimit r;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
    } restore{old};
    const std::size_t cap = proxy_connection_cap();
    // The cap leaves at least three quarters of the descriptors to the rest of the process.
    EXPECT_LE(cap, std::size_t(low.rlim_cur) / 4);

    HttpServer server;
    server.route("/x", Reply{200, "x"});
    auto p = start_proxy(server.base_url());
    ASSERT_TRUE(p.ok());
    RawClients slow(*p);
    // cap + 50 partial connections, plus the game's below, exceed the cap by 51, so the 51 oldest
    // partial ones must be pushed out.
    for (std::size_t i = 0; i < cap + 50; ++i) {
        const int fd = slow.open();
        ASSERT_GE(fd, 0);
        const char partial[] = "GET /x HTTP/1.1\r\n";
        ASSERT_EQ(::send(fd, partial, sizeof partial - 1, 0), ssize_t(sizeof partial - 1));
    }
    Game game(*p);
    EXPECT_EQ(game.ask(get("/x")).body(), "x");
    // The oldest partial ones made room.
    for (std::size_t i = 0; i < 51; ++i) {
        timeval tv{120, 0};
        // Each check waits up to 120 s; 0 from recv is an orderly close and ECONNRESET a reset.
        setsockopt(slow[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        const auto r = ::recv(slow[i], &c, 1, 0);
        EXPECT_TRUE(r == 0 || (r < 0 && errno == ECONNRESET)) << i;
    }
    // Opening a file still works, so the process has descriptors left after all these connections.
    std::ifstream file("/proc/self/status");
    EXPECT_TRUE(file.is_open());
}

namespace {

// Routes the game server and an outside proxy alike answer with, for the
// faults below: the upstream answers through the proxy's own connection
// (direct) or through libcurl when http_proxy names the server.
struct Way {
    const char* name;
    bool through_curl;
};
// Each fault test runs once per way and reports the way's name in its failures.
constexpr Way kWays[] = {{"direct", false}, {"libcurl", true}};

// With http_proxy set for its life, the proxy's upstream goes through libcurl
// to `server` (which sees absolute targets and routes them by path).
struct UpstreamOf {
    std::optional<std::string> old;
    bool set = false;
    // Direct: the proxy targets the server itself. Through libcurl: http_proxy names the server
    // and the proxy targets a name under the reserved .invalid domain, so every request must go
    // through the proxy variable.
    UpstreamOf(const Way& w, const HttpServer& server, std::string& base) {
        base = server.base_url();
        if (!w.through_curl) return;
        if (const char* v = std::getenv("http_proxy")) old = v;
        setenv("http_proxy", server.base_url().c_str(), 1);
        set = true;
        base = "http://game.invalid:8680";
    }
    // Restores an earlier http_proxy value, or removes the variable if there was none.
    ~UpstreamOf() {
        if (!set) return;
        if (old)
            setenv("http_proxy", old->c_str(), 1);
        else
            unsetenv("http_proxy");
    }
};

// A chunked body of one chunk of `n` bytes, with its last chunk.
std::string one_chunk(std::size_t n) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return size + std::string(n, 'x') + "\r\n0\r\n\r\n";
}

// Whether the other end closes `fd` (orderly or with a reset) within `d`.
bool closed_within(int fd, std::chrono::milliseconds d) {
    pollfd p{fd, POLLIN, 0};
    // Nothing within d, or a poll error, counts as not closed.
    if (::poll(&p, 1, int(d.count())) <= 0) return false;
    char c;
    // A non-blocking recv after poll: 0 is an orderly close, ECONNRESET a reset, and any received
    // byte means the connection is still open.
    const auto r = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

// A listener whose queue is full: a connect to it never completes.
class FullBacklog {
public:
    // Binds the given address and port (0 lets the kernel pick); listen with a backlog of 0 leaves
    // almost no room in the queue.
    explicit FullBacklog(const char* address = "127.0.0.1", uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &at.sin_addr);
        // false if bind or listen failed, e.g. when the address cannot be bound.
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 0) == 0;
        socklen_t len = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
        // Four non-blocking connects that are never accepted take up the queue, so later connects
        // get no answer.
        for (int i = 0; i < 4; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
            fillers_.push_back(c);
        }
        // Gives the fillers' handshakes time to reach the queue before the listener is used.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~FullBacklog() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool listening() const { return listening_; }

private:
    int fd_ = -1;
    bool listening_ = false;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// For its life, the proxy's direct way finds `host` at `addresses`. The
// first `held` lookups wait until release().
class FakeName {
public:
    FakeName(std::string host, std::vector<std::string> addresses, int held = 0)
        : host_(std::move(host)), s_(std::make_shared<Shared>()) {
        s_->held = held;
        // The lambda holds its own copy of the shared state, so it stays valid for as long as the
        // proxy keeps the lambda.
        proxy::set_lookup_for_tests(host_, [s = s_, addresses = std::move(addresses)] {
            std::unique_lock lk(s->m);
            // Calls are counted under the lock: with held = 1, the first lookup waits for
            // release() and the second returns at once.
            if (++s->started <= s->held) s->cv.wait(lk, [&] { return s->released; });
            return addresses;
        });
    }
    // Removes the lookup first, then releases, so a lookup still waiting returns rather than
    // blocking forever.
    ~FakeName() {
        proxy::set_lookup_for_tests(host_, {});
        release();
    }
    FakeName(const FakeName&) = delete;
    FakeName& operator=(const FakeName&) = delete;
    void release() {
        std::lock_guard lk(s_->m);
        s_->released = true;
        s_->cv.notify_all();
    }
    // The URL names the fake host, so the proxy's direct way must use the registered lookup to
    // reach the port.
    std::string base_url(uint16_t port) const { return "http://" + host_ + ":" + std::to_string(port); }

private:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        int held = 0, started = 0;
        bool released = false;
    };
    std::string host_;
    std::shared_ptr<Shared> s_;
};

// A server on 127.0.0.1 for one upload: it takes `step` bytes of the body
// every 50 ms, up to `take` bytes, and then nothing more. A body taken whole
// is answered 200 with the number of its bytes.
class SlowReader {
public:
    SlowReader(std::size_t step, std::size_t take) : step_(step), take_(take) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(fd_, 4);
        socklen_t len = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ ends every wait in serve within about 50 ms, so join returns even while the proxy is
    // still sending.
    ~SlowReader() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t got() const { return got_; }

private:
    // Waits up to 50 ms for `fd` to be readable; false once stopped.
    bool wait(int fd) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        // Returns whether to go on, readable or not; callers then try a read that may get nothing.
        return !stop_;
    }
    void serve() {
        int c = -1;
        while (c < 0 && wait(fd_)) c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
        if (c < 0) return;
        std::string head;
        std::size_t end = std::string::npos;
        std::vector<char> tmp(step_);
        while (end == std::string::npos && wait(c)) {
            // One byte per call keeps the head read from taking any body bytes, which are counted
            // only in the paced loop below.
            const auto n = ::recv(c, tmp.data(), 1, 0);  // no further than the head
            // 0 means the proxy closed; a negative result (no data yet) just waits again.
            if (n == 0) break;
            if (n > 0) head.append(tmp.data(), std::size_t(n));
            end = head.find("\r\n\r\n");
        }
        std::size_t length = 0;
        // Lower-casing lets the search below find the length field in any case.
        for (auto& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        // Without a length field, length stays 0 and a 200 with a count of "0" is sent.
        if (auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
        // Each round takes up to step_ bytes and then sleeps 50 ms: with 64 KiB steps, 8 MiB takes
        // 128 rounds, about 6.4 s. With take_ at 1 MiB, taking stops after 16 rounds.
        while (got_ < length && got_ < take_ && !stop_) {
            std::size_t taken = 0;
            while (taken < step_ && got_ < length) {
                const auto n = ::recv(c, tmp.data(), step_ - taken, MSG_DONTWAIT);
                // No data buffered yet, an error or a close ends this round's taking early.
                if (n <= 0) break;
                taken += std::size_t(n);
                got_ += std::size_t(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Only a body taken whole is answered, e.g. 8 MiB gives "Content-Length: 7" and "8388608".
        if (got_ == length) {
            const std::string count = std::to_string(got_);
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) +
                                       "\r\nConnection: close\r\n\r\n" + count;
            (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(c);
    }

    std::size_t step_, take_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> got_{0};
    std::thread thread_;
};

}  // namespace

TEST(ProxyCutAnswers, AHeldAnswerCutShortIs502AndTheConnectionCloses) {
    HttpServer server;
    Reply by_length{200, std::string(1000, 'a'), {{"X-Kept", "yes"}}};
    // The server closes after 10 of the promised 1000 bytes, so the answer ends short of its
    // length.
    by_length.cut_after = 10;  // 10 of 1000 bytes
    server.route("/length", by_length);
    Reply chunked{200, "a\r\n0123456789\r\n", {{"Transfer-Encoding", "chunked"}}};
    chunked.body += "X";  // the close comes before the last chunk
    // Sends the first 15 bytes, the whole 10-byte chunk, and closes before the "X" and before any
    // last chunk.
    chunked.cut_after = chunked.body.size() - 1;
    server.route("/chunked", chunked);
    server.route("/whole", Reply{200, "whole"});
    for (const Way& way : kWays) {
        std::string base;
        UpstreamOf upstream(way, server, base);
        auto p = start_proxy(base);
        ASSERT_TRUE(p.ok()) << p.error();
        for (const char* path : {"/length", "/chunked"}) {
            Game game(*p);
            auto r = game.ask(get(path));
            // Both ways turn a held answer that ends early into a 502, then close the game's
            // connection.
            EXPECT_EQ(r.result_int(), 502) << way.name << path;
            EXPECT_EQ(r.body(), "Bad Gateway") << way.name << path;
            EXPECT_FALSE(r.keep_alive()) << way.name << path;
            EXPECT_TRUE(game.closed_by_proxy()) << way.name << path;
        }
        Game game(*p);
        // A whole answer on a new connection is served as usual after the cut ones.
        EXPECT_EQ(game.ask(get("/whole")).body(), "whole") << way.name;
    }
}

TEST(ProxyCutAnswers, AStreamedAnswerCutShortEndsWithAReset) {
    // Chunks past the tracker's bound, cut inside the chunk: an HTTP/1.0
    // game gets the body up to the end of its connection, which must not
    // look like an orderly one.
    const std::size_t size = proxy::kTrackerCopyLimit + (4u << 20);
    HttpServer server;
    Reply cut{200, one_chunk(size), {{"Transfer-Encoding", "chunked"}}};
    // The server closes 1 MiB before the end of the chunk, after the head and more than the
    // tracker's bound have gone to the game.
    cut.cut_after = cut.body.size() - (1u << 20);
    server.route("/big", cut);
    for (const Way& way : kWays) {
        std::string base;
        UpstreamOf upstream(way, server, base);
        auto p = start_proxy(base);
        ASSERT_TRUE(p.ok()) << p.error();
        for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
            Game game(*p);
            game.send(std::string("GET /big ") + version + "\r\nHost: x\r\n\r\n");
            auto lines = game.read_head_lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], std::string(version) + " 200 OK");
            auto [got, how] = game.read_to_end();
            // Less than the body arrived, and the connection ended with a reset rather than an
            // orderly close.
            EXPECT_LT(got, size) << way.name << version;
            EXPECT_EQ(how, net::error::connection_reset) << way.name << version << ": " << how.message();
        }
    }
}

TEST(ProxyStalledServer, NoHeadOrNoBodyIs504AfterTheStallTime) {
    HttpServer server;
    Reply no_head{200, "late"};
    no_head.delay_headers = std::chrono::minutes(5);
    server.route("/no-head", no_head);
    Reply no_body{200, std::string(100, 'b')};
    no_body.stall_body = std::chrono::minutes(5);  // the head says 100 bytes; none come
    server.route("/no-body", no_body);
    server.route("/whole", Reply{200, "whole"});
    FullBacklog nowhere;
    for (const Way& way : kWays) {
        std::string base;
        UpstreamOf upstream(way, server, base);
        ProxyLimits limits;
        // 300 ms without progress ends a request that gets no head or no body.
        limits.upstream_timeout = std::chrono::milliseconds(300);  // libcurl: a second
        auto p = start_proxy(base, limits);
        ASSERT_TRUE(p.ok()) << p.error();
        Game game(*p);
        for (const char* path : {"/no-head", "/no-body"}) {
            auto r = game.ask(get(path));
            EXPECT_EQ(r.result_int(), 504) << way.name << path;
            EXPECT_EQ(r.body(), "Gateway Timeout") << way.name << path;
        }
        // A 504 keeps the connection, so the same game connection is answered next.
        EXPECT_EQ(game.ask(get("/whole")).body(), "whole") << way.name;  // the same connection goes on
    }
    // A server whose connect never completes.
    for (const Way& way : kWays) {
        ProxyLimits limits;
        limits.upstream_timeout = std::chrono::milliseconds(300);
        // A connect that never completes is ended after 300 ms.
        limits.connect_timeout = std::chrono::milliseconds(300);
        // For libcurl the full listener is the HTTP proxy; the direct way connects to it as the
        // server.
        if (way.through_curl) setenv("http_proxy", nowhere.base_url().c_str(), 1);
        struct Unset {
            bool on;
            ~Unset() {
                if (on) unsetenv("http_proxy");
            }
        } unset{way.through_curl};
        auto p = start_proxy(way.through_curl ? "http://game.invalid:8680" : nowhere.base_url(), limits);
        ASSERT_TRUE(p.ok()) << p.error();
        Game game(*p);
        auto r = game.ask(get("/x"));
        EXPECT_EQ(r.result_int(), 504) << way.name;
    }
}

TEST(ProxyStalledServer, AStreamedAnswerThatStallsEndsWithAReset) {
    const std::size_t size = proxy::kTrackerCopyLimit + (4u << 20);
    HttpServer server;
    auto gate = std::make_shared<Gate>();  // never opened
    Reply stalls{200, std::string(size, 's')};
    stalls.body_gate = gate;
    // The server sends the head and 1 MiB of body, then waits at the gate, which this test never
    // opens before the end.
    stalls.body_gate_at = 1u << 20;
    server.route("/big", stalls);
    for (const Way& way : kWays) {
        std::string base;
        UpstreamOf upstream(way, server, base);
        ProxyLimits limits;
        limits.upstream_timeout = std::chrono::milliseconds(300);
        auto p = start_proxy(base, limits);
        ASSERT_TRUE(p.ok()) << p.error();
        Game game(*p);
        game.send(get("/big"));
        auto lines = game.read_head_lines();
        ASSERT_FALSE(lines.empty());
        auto [got, how] = game.read_to_end();
        EXPECT_LT(got, size) << way.name;
        // The head is already sent, so a stall can no longer become a 504 and ends the connection
        // with a reset.
        EXPECT_EQ(how, net::error::connection_reset) << way.name << ": " << how.message();
    }
    // Opening the gate lets the server's waiting request finish before the server is destroyed.
    gate->open();
}

TEST(ProxyStalledServer, ALookupThatEndsLateLeavesTheNextRequestAlone) {
    // The name's first lookup outlasts the stall time of /a; /b follows on
    // the same connection with a quick lookup of its own, and the first
    // one's late answer comes while the server is answering /b.
    HttpServer server;
    Reply b{200, "b"};
    b.delay_headers = std::chrono::milliseconds(500);
    server.route("/b", b);
    // held = 1 makes the first lookup, the one for /a, wait until release().
    FakeName name("late-lookup.test", {"127.0.0.1"}, 1);
    ProxyLimits limits;
    limits.upstream_timeout = std::chrono::seconds(2);
    auto p = start_proxy(name.base_url(server.port()), limits);
    ASSERT_TRUE(p.ok()) << p.error();
    Game game(*p);
    // /a's lookup outlasts the 2 s upstream timeout, giving 504 with nothing sent upstream.
    EXPECT_EQ(game.ask(get("/a")).result_int(), 504);
    game.send(get("/b"));
    // /b's own lookup returns at once, and its head waits 500 ms at the server; the first lookup
    // ends inside that window.
    ASSERT_TRUE(wait_until([&] { return server.request_count("/b") == 1; }));
    name.release();
    auto r = game.read();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "b");
    // The late lookup sends nothing for /a, and /b is answered once, with its own body.
    EXPECT_EQ(server.request_count("/a"), 0u);
    EXPECT_EQ(server.request_count("/b"), 1u);
}

TEST(ProxyStalledServer, AnUploadIsTimedByTheBytesItMoves) {
    // 8 MiB to a server taking 64 KiB every 50 ms, far longer than the stall
    // time; and to one that stops taking after 1 MiB.
    const std::size_t size = 8u << 20;
    struct Case {
        const char* name;
        std::size_t take;
        unsigned status;
    };
    // SIZE_MAX means the first server takes the whole body; the second stops after 1 MiB.
    for (const Case& c : {Case{"moving", SIZE_MAX, 200}, Case{"stopped", 1u << 20, 504}}) {
        SlowReader server(64 * 1024, c.take);
        ProxyLimits limits;
        // One second is far shorter than the about 6.4 s the moving upload takes, so the timeout
        // must count from the last progress.
        limits.upstream_timeout = std::chrono::seconds(1);
        auto p = start_proxy(server.base_url(), limits);
        ASSERT_TRUE(p.ok()) << p.error();
        Game game(*p);
        game.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                  std::string(size, 'u'));
        auto r = game.read();
        EXPECT_EQ(r.result_int(), c.status) << c.name << ", the server took " << server.got();
        if (c.status == 200) {
            // The server answers with the number of bytes it took: "8388608" for 8 MiB.
            EXPECT_EQ(r.body(), std::to_string(size)) << c.name;
        } else {
            EXPECT_EQ(r.body(), "Gateway Timeout") << c.name;
            // The stopped server has taken less than the body when the 504 comes.
            EXPECT_LT(server.got(), size) << c.name;
        }
    }
}

TEST(ProxyStalledServer, AnAddressThatTakesNoConnectionGivesWayToTheNext) {
    // The name's addresses in order: 127.0.0.2 takes no connection (its
    // queue is full), 127.0.0.3 refuses, 127.0.0.1 answers.
    HttpServer server;
    server.route("/x", Reply{200, "x"});
    FullBacklog dead("127.0.0.2", server.port());
    ASSERT_TRUE(dead.listening());
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        unsigned status;
    };
    const Case cases[] = {
        {"dead, then answering", {"127.0.0.2", "127.0.0.1"}, 200},
        {"refusing, then answering", {"127.0.0.3", "127.0.0.1"}, 200},
        {"dead, refusing, then answering", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}, 200},
        {"dead alone", {"127.0.0.2"}, 504},
        {"refusing alone", {"127.0.0.3"}, 502},
    };
    for (const Case& c : cases) {
        FakeName name("several-addresses.test", c.addresses);
        ProxyLimits limits;
        limits.upstream_timeout = std::chrono::seconds(3);
        // Each address gets 500 ms to connect before the next is tried, within the 3 s upstream
        // timeout.
        limits.address_timeout = std::chrono::milliseconds(500);
        auto p = start_proxy(name.base_url(server.port()), limits);
        ASSERT_TRUE(p.ok()) << p.error();
        // A second connection of the game connects anew, from the kept lookup.
        for (int i = 0; i < (c.status == 200 ? 2 : 1); ++i) {
            Game game(*p);
            auto r = game.ask(get("/x"));
            EXPECT_EQ(r.result_int(), c.status) << c.name << ", connection " << i;
            if (c.status == 200) {
                EXPECT_EQ(r.body(), "x") << c.name << ", connection " << i;
            }
        }
    }
    // The three answering cases make two requests each: 6 in all.
    EXPECT_EQ(server.request_count("/x"), 6u);
}

TEST(ProxyClientsThatDoNotRead, AnAnswerTheGameDoesNotTakeEndsAfterTheWriteTimeout) {
    // Held (below the tracker's bound) and streamed (above it): the game
    // never reads, and its connection ends with a reset.
    HttpServer server;
    server.route("/held", Reply{200, std::string(12u << 20, 'h')});
    server.route("/streamed", Reply{200, std::string(proxy::kTrackerCopyLimit + (8u << 20), 's')});
    ProxyLimits limits;
    // An answer the game does not take for 300 ms ends the connection.
    limits.write_timeout = std::chrono::milliseconds(300);
    auto p = start_proxy(server.base_url(), limits);
    ASSERT_TRUE(p.ok()) << p.error();
    for (const char* path : {"/held", "/streamed"}) {
        Game game(*p);
        game.send(get(path));
        // The game never reads, so the socket buffers fill and the proxy's writes stall until the
        // timeout resets the connection.
        EXPECT_TRUE(game.wait_reset()) << path;
    }
}

TEST(ProxyClientsThatDoNotRead, AnswersHeldByAllConnectionsStayWithinTheirBound) {
    // Two answers of 12 MiB with a bound of 16 MiB: the first is held (and
    // not read), the second cannot be and goes to the game as it comes: its
    // head arrives while the server still holds back the rest of its body.
    HttpServer server;
    const std::size_t size = 12u << 20;
    server.route("/first", Reply{200, std::string(size, 'f')});
    auto gate = std::make_shared<Gate>();
    Reply second{200, std::string(size, 's')};
    second.body_gate = gate;
    second.body_gate_at = 6u << 20;
    server.route("/second", second);
    ProxyLimits limits;
    // 16 MiB for all held answers at once: one 12 MiB answer fits, a second does not.
    limits.held_answer_bytes = 16u << 20;
    auto p = start_proxy(server.base_url(), limits);
    ASSERT_TRUE(p.ok()) << p.error();

    auto hog = std::make_unique<Game>(*p);
    hog->send(get("/first"));
    // The head arrives once the whole answer is held and being written; the hog never reads the
    // rest.
    ASSERT_FALSE(hog->read_head_lines().empty());  // held whole, now being written
    // A 30 s guard keeps a wrong proxy from holding this test for the default minute.
    Game game(*p, std::chrono::seconds(30));
    game.send(get("/second"));
    // With 12 MiB held for the hog, the second answer is streamed, so its head comes while the
    // server holds back the body after 6 MiB.
    auto lines = game.read_head_lines();  // before the gate opens
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Length: " + std::to_string(size)), lines.end());
    gate->open();
    EXPECT_EQ(game.read_some_bytes(size), size);

    // Once the first has gone, its bytes are free again: an answer is held
    // whole before it is sent (nothing comes while the server holds back).
    hog.reset();
    auto gate2 = std::make_shared<Gate>();
    // The same reply with a new, closed gate is routed as /third.
    second.body_gate = gate2;
    server.route("/third", second);
    for (int i = 0; i < 100; ++i) {  // the proxy notices the hog's close
        Game probe(*p);
        if (probe.ask(get("/missing")).result_int() == 404) break;
    }
    Game third(*p);
    third.send(get("/third"));
    // Held answers are sent only once whole, so nothing arrives while the server waits at the
    // gate.
    EXPECT_FALSE(third.readable_within(std::chrono::milliseconds(300)));
    gate2->open();
    EXPECT_EQ(third.read().body().size(), size);
}

TEST(ProxyClientsThatDoNotRead, TheGamesConnectionsAreServedWhateverOtherClientsDo) {
    // Twenty local clients ask for a large answer and never read, on a proxy
    // of eight connections: the game's kept-alive connection stays, and new
    // connections are served once the strangers' writes have stalled.
    HttpServer server;
    server.route("/big", Reply{200, std::string(proxy::kTrackerCopyLimit + (16u << 20), 'b')});
    server.route("/x", Reply{200, "x"});
    ProxyLimits limits;
    // Eight connections in all, far fewer than the twenty clients that never read.
    limits.max_connections = 8;
    limits.write_timeout = std::chrono::minutes(10);  // no time-out comes to the rescue
    auto p = start_proxy(server.base_url(), limits);
    ASSERT_TRUE(p.ok()) << p.error();
    Game game(*p);
    EXPECT_EQ(game.ask(get("/x")).body(), "x");

    RawClients hogs(*p);
    const std::string ask = get("/big");
    for (int i = 0; i < 20; ++i) {
        const int fd = hogs.open();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, ask.data(), ask.size(), 0), ssize_t(ask.size()));
    }
    // The game's kept-alive connection is still served with all twenty clients connected.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(game.ask(get("/x")).body(), "x") << i;

    // New connections: refused while every stranger's write is still young,
    // served once those have taken nothing for a while.
    int served = 0;
    for (int i = 0; i < 200 && served < 10; ++i) {
        // A connect failure or a guard timeout counts as refused; the loop waits 100 ms and tries
        // again, up to 200 times.
        try {
            Game fresh(*p, std::chrono::seconds(30));
            if (fresh.ask(get("/x")).body() == "x") ++served;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Ten new connections were served even though no write timeout ever ended the stalled clients.
    EXPECT_EQ(served, 10);
    EXPECT_EQ(game.ask(get("/x")).body(), "x");
}

TEST(ProxyLimitsTest, TheCapFollowsTheFileLimitAsItIsNow) {
    // The proxy starts with the file limit as it is; the limit is lowered
    // afterwards, and the cap follows.
    HttpServer server;
    ProxyLimits limits;
    // Partial heads stay for 10 minutes, so only the cap can close them during this test.
    limits.header_timeout = std::chrono::minutes(10);
    auto p = start_proxy(server.base_url(), limits);
    ASSERT_TRUE(p.ok()) << p.error();

    const auto open_files = std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Allows about twice the files open now plus 400, e.g. 100 open gives a limit of 600 and a cap
    // below 150.
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 2 * open_files + 400);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
        rlimit r;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
    } restore{old};
    const std::size_t cap = proxy_connection_cap();
    // The cap is read again and follows the lowered limit.
    ASSERT_LT(cap, std::size_t(low.rlim_cur) / 4);

    RawClients slow(*p);
    const std::size_t extra = 60;
    for (std::size_t i = 0; i < cap + extra; ++i) {
        const int fd = slow.open();
        ASSERT_GE(fd, 0);
        const char partial[] = "GET /x HTTP/1.1\r\n";
        ASSERT_EQ(::send(fd, partial, sizeof partial - 1, 0), ssize_t(sizeof partial - 1));
    }
    // The oldest made room for the newer ones, one each.
    for (std::size_t i = 0; i < extra; ++i) ASSERT_TRUE(closed_within(slow[i], std::chrono::seconds(60))) << i;
}

TEST_F(Proxy, EachRequestStartsAfreshAfterAHeadRequest) {
    // A HEAD request, then one whose head is too large, on one connection:
    // the refusal carries its body.
    server.route("/x", Reply{200, "x"});
    Game game(port);
    // The HEAD answer is read without a body, so the next request on this connection must be
    // parsed from a fresh start.
    EXPECT_EQ(game.ask("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n", true).result_int(), 200);
    auto r = game.ask(get("/x", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"));
    EXPECT_EQ(r.result_int(), 431);
    EXPECT_EQ(r.body(), "Request Header Fields Too Large");
    // "Request Header Fields Too Large" is 31 bytes, sent with the 431 as its body.
    EXPECT_EQ(r[bhttp::field::content_length], "31");
}

TEST(ProxyTestGuard, AProxyThatNeverAnswersFailsTheReadInsteadOfHangingIt) {
    net::io_context ioc;
    // The kernel completes the connect into the listen queue, so Game connects even though nothing
    // ever accepts.
    tcp::acceptor silent(ioc, {net::ip::make_address("127.0.0.1"), 0});  // never accepts
    Game game(silent.local_endpoint().port(), std::chrono::milliseconds(200));
    game.send(get("/x"));
    // Nothing answers, so the guard's 200 ms poll times out and the read throws instead of
    // blocking.
    EXPECT_THROW(game.read(), std::runtime_error);
    EXPECT_THROW(game.read_head_lines(), std::runtime_error);
}
