#include "commands/game_proxy.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "commands/proxy_forward.hpp"
#include "game_state/game_state.hpp"
#include "kit/http_server.hpp"
#include "kit/recording_app.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

std::string gzip(const std::string& in) {
    z_stream z{};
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

// One connection of "the game" to the proxy, speaking raw HTTP.
class Game {
public:
    explicit Game(uint16_t port) : socket_(ioc_) { socket_.connect({net::ip::make_address("127.0.0.1"), port}); }
    void send(const std::string& raw) { net::write(socket_, net::buffer(raw)); }
    // Reads one answer; a HEAD answer has no body whatever it declares.
    bhttp::response<bhttp::string_body> read(bool head = false) {
        bhttp::response_parser<bhttp::string_body> p;
        p.skip(head);
        p.body_limit(1 << 30);
        bhttp::read(socket_, buf_, p);
        return p.release();
    }
    bhttp::response<bhttp::string_body> ask(const std::string& raw, bool head = false) {
        send(raw);
        return read(head);
    }
    void close() { socket_.close(); }

private:
    net::io_context ioc_;
    tcp::socket socket_;
    boost::beast::flat_buffer buf_;
};

std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// What reached the tracker: the presence of an accept-invite answer.
struct TrackerWatch {
    std::mutex m;
    std::vector<std::string> details;
    TrackerWatch() {
        set_server_name("Srv");
        set_presence_sink([this](const PresenceActivity& a) {
            std::lock_guard lk(m);
            details.push_back(*a.details);
            return Status();
        });
    }
    ~TrackerWatch() { set_presence_sink({}); }
    std::vector<std::string> seen() {
        std::lock_guard lk(m);
        return details;
    }
};

bool listens_on_loopback_only(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string sl, local, remote, st;
        ss >> sl >> local >> remote >> st;
        if (st != "0A" || local.size() < 5 || local.substr(local.size() - 5) != want) continue;
        found = true;
        if (local.substr(0, 8) != "0100007F") return false;
    }
    return found;
}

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

TEST(ProxyForward, TargetsMethodsAndHeaders) {
    EXPECT_EQ(proxy::path_and_query("/a/b?x=1?y"), "/a/b?x=1?y");
    EXPECT_EQ(proxy::path_and_query("http://h:1/a?q"), "/a?q");
    EXPECT_EQ(proxy::path_and_query("http://h:1"), "/");
    EXPECT_EQ(proxy::path_and_query("http://h:1?q=1"), "/?q=1");
    EXPECT_EQ(proxy::path_and_query(""), "/");
    EXPECT_EQ(proxy::path_and_query("*"), "/");
    EXPECT_EQ(proxy::tracker_query("/a?x=1?y=2"), "x=1");
    EXPECT_EQ(proxy::tracker_query("/a"), "");
    EXPECT_EQ(proxy::request_path("/a/User/GetPermanentSession?x"), "/a/User/GetPermanentSession");
    for (auto [in, out] : {std::pair{"TRACE", "GET"}, {"CONNECT", "GET"}, {"BREW", "GET"}, {"HEAD", "HEAD"},
                           {"OPTIONS", "OPTIONS"}, {"PATCH", "PATCH"}, {"post", "GET"}})
        EXPECT_EQ(proxy::upstream_method(in), out) << in;

    proxy::Headers in = {{"Host", "127.0.0.1:9"}, {"X-A", "1"},        {"Connection", "keep-alive, X-Drop"},
                         {"X-Drop", "d"},         {"x-a", "2"},        {"Keep-Alive", "5"},
                         {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}, {"Expect", "100-continue"},
                         {"Upgrade", "h2c"},      {"Accept", "*/*"}};
    EXPECT_EQ(proxy::upstream_headers(in), (proxy::Headers{{"X-A", "2"}, {"Accept", "*/*"}}));

    proxy::Headers answer = {{"Set-Cookie", "a=1"}, {"Transfer-Encoding", "chunked"}, {"Set-Cookie", "b=2"},
                             {"Connection", "close"}};
    EXPECT_EQ(proxy::answer_headers(answer, 200, false, 5),
              (proxy::Headers{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Content-Length", "5"}}));
    EXPECT_EQ(proxy::answer_headers({{"Content-Length", "99"}}, 200, true, 0), (proxy::Headers{{"Content-Length", "99"}}));
    EXPECT_EQ(proxy::answer_headers({{"Content-Length", "99"}}, 200, false, 0), (proxy::Headers{{"Content-Length", "0"}}));
    EXPECT_EQ(proxy::answer_headers({}, 204, false, 0), proxy::Headers{});
}

TEST(ProxyForward, TrackerCopyIsDecodedAndBounded) {
    std::string scratch;
    const std::string text = "<EventId>1</EventId>";
    EXPECT_EQ(proxy::tracker_text({{"Content-Encoding", "gzip"}}, gzip(text), scratch), text);
    EXPECT_EQ(proxy::tracker_text({{"Content-Encoding", "GZIP"}}, gzip(text), scratch), std::nullopt);  // raw bytes are not UTF-8
    EXPECT_EQ(proxy::tracker_text({{"Content-Encoding", "GZIP"}}, text, scratch), text);
    EXPECT_EQ(proxy::tracker_text({}, "\xff\xfe", scratch), std::nullopt);
    EXPECT_EQ(proxy::tracker_text({{"Content-Encoding", "gzip"}}, "not gzip", scratch), std::nullopt);
    EXPECT_EQ(proxy::tracker_text({{"Content-Encoding", "gzip"}}, gzip(text).substr(0, 10), scratch), std::nullopt);
    // A bomb: 64 MiB of zeros in a few dozen KiB.
    const std::string bomb = gzip(std::string(64u << 20, '\0'));
    EXPECT_LT(bomb.size(), 1u << 20);
    EXPECT_EQ(proxy::tracker_text({{"Content-Encoding", "gzip"}}, bomb, scratch), std::nullopt);
    EXPECT_EQ(proxy::tracker_text({}, std::string(proxy::kTrackerCopyLimit + 1, 'a'), scratch), std::nullopt);
}

class Proxy : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = start_proxy(server.base_url() + "//");
        ASSERT_TRUE(p.ok()) << p.error();
        port = *p;
    }
    HttpServer server;
    uint16_t port = 0;
};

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
    EXPECT_EQ(h[bhttp::field::content_length], "5");

    auto seen = server.requests();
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
    TrackerWatch watch;
    const std::string xml = "<LobbyInfo><EventId>42</EventId></LobbyInfo>";
    const std::string packed = gzip(xml);
    server.route("/matchmaking/acceptinvite", Reply{200, packed, {{"Content-Encoding", "gzip"}}});
    server.route("/chunked", Reply{200, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}}});
    server.route("/moved", Reply{302, "", {{"Location", "/elsewhere"}}});
    Game game(port);

    auto g = game.ask(get("/matchmaking/acceptinvite"));
    EXPECT_EQ(g.body(), packed);  // still compressed, byte for byte
    EXPECT_EQ(g[bhttp::field::content_encoding], "gzip");
    EXPECT_EQ(watch.seen(), (std::vector<std::string>{"In Lobby: EVENT:42"}));

    auto c = game.ask(get("/chunked"));
    EXPECT_EQ(c.body(), "hello world");
    EXPECT_EQ(c[bhttp::field::transfer_encoding], "");
    EXPECT_EQ(c[bhttp::field::content_length], "11");

    auto m = game.ask(get("/moved"));
    EXPECT_EQ(m.result_int(), 302);
    EXPECT_EQ(m[bhttp::field::location], "/elsewhere");
    EXPECT_EQ(server.request_count("/elsewhere"), 0u);
}

TEST_F(Proxy, AnAnswerCutShortKeepsItsHeadWithAnEmptyBody) {
    Reply cut{200, "0123456789", {{"X-Kept", "yes"}}};
    cut.cut_after = 4;
    server.route("/cut", cut);
    Game game(port);
    auto r = game.ask(get("/cut"));
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r["X-Kept"], "yes");
    EXPECT_EQ(r[bhttp::field::content_length], "0");
    EXPECT_EQ(r.body(), "");
}

TEST_F(Proxy, UnreachableServerGives502) {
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
        auto r = game.ask("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(proxy::kBodyLimit + 1) +
                          "\r\n\r\n");
        EXPECT_EQ(r.result_int(), 413);
    }
    {
        Game game(port);
        auto r = game.ask(get("/x", "X-Big: " + std::string(proxy::kHeaderLimit, 'a') + "\r\n"));
        EXPECT_EQ(r.result_int(), 431);
    }
    {
        Game game(port);
        auto r = game.ask("NOT HTTP\r\n\r\n");
        EXPECT_EQ(r.result_int(), 400);
    }
    EXPECT_EQ(server.requests().size(), 0u);
    // An Expect: 100-continue request is told to go on.
    Game game(port);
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
    ASSERT_TRUE(gate->wait_for_waiting(2, std::chrono::seconds(30)));
    leaving.close();  // goes away before its answer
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
    game.ask(get("/nfsw/Engine.svc/User/GetPermanentSession"));
    {
        std::lock_guard lk(APP_HANDLE.m);
        APP_HANDLE.value = app;
    }
    game.ask(get("/nfsw/Engine.svc/User/GetPermanentSession"));
    game.ask(get("/x?/User/GetPermanentSession"));
    game.ask("POST /Engine.svc/User/GetPermanentSession?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(app->payloads("game-running").size(), 2u);
    for (auto& e : app->events()) EXPECT_EQ(e.payload, "null");
    std::lock_guard lk(APP_HANDLE.m);
    APP_HANDLE.value = nullptr;
}

TEST_F(Proxy, ANewStartStopsTheOldAcceptLoopButNotItsConnections) {
    server.route("/x", Reply{200, "x"});
    Game kept(port);
    EXPECT_EQ(kept.ask(get("/x")).body(), "x");
    auto next = start_proxy(server.base_url());
    ASSERT_TRUE(next.ok());
    EXPECT_NE(*next, port);
    EXPECT_EQ(kept.ask(get("/x")).body(), "x");
    EXPECT_THROW(Game{port}, boost::system::system_error);
    Game fresh(*next);
    EXPECT_EQ(fresh.ask(get("/x")).body(), "x");
}

TEST(ProxyThroughCurl, AProxyFromTheEnvironmentIsUsed) {
    // With http_proxy set, the upstream goes through libcurl and that proxy.
    HttpServer outside;
    outside.route("/Engine.svc/x", Reply{200, "via proxy", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}});
    outside.route("/moved", Reply{301, "", {{"Location", "http://elsewhere.invalid/"}}});
    setenv("http_proxy", outside.base_url().c_str(), 1);
    struct Unset {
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
    EXPECT_EQ(game.ask(get("/moved")).result_int(), 301);  // not followed
    auto seen = outside.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "http://game.invalid:8680/Engine.svc/x?q=1");
}
