/*
 * Runs the HTTP client against the local test server. It covers the response's status, reason,
 * headers and body, the bytes each request sends, redirects and their limits, refused URLs and
 * headers, time-outs and broken bodies, body size bounds, streaming into a BodySink, text()
 * decoding, proxies from the environment, and many threads on one client. A Result that is not ok
 * means no response arrived; a response whose body failed still arrives, with body_error set and
 * bytes() and text() refusing it. The last two tests check the test server itself.
 */
#include "common/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "kit/http_server.hpp"
#include "kit/ports.hpp"

using sorvel::http::Client;
using sorvel::http::ClientOptions;
using sorvel::http::Request;
using sorvel::testkit::answer;
using sorvel::testkit::closed_port;
using sorvel::testkit::Gate;
using sorvel::testkit::header_of;
using sorvel::testkit::HttpServer;
using sorvel::testkit::RecordedRequest;
using sorvel::testkit::Reply;
using sorvel::testkit::serve_hops;
using namespace std::chrono_literals;

namespace {

// A failed build is recorded as a test failure; EXPECT is used because ASSERT cannot appear in a
// function that returns a value.
std::shared_ptr<Client> make_client(ClientOptions o = {}) {
    auto c = Client::build(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error();
    return c.value();
}

// libcurl names a time-out "timed out" once connected, and "with timeout"
// when it ran out while still connecting (a busy machine).
bool says_timed_out(const std::string& error) {
    return error.find("timed out") != std::string::npos || error.find("with timeout") != std::string::npos;
}

// Sets proxy variables for one test and restores every one afterwards.
class ProxyEnv {
public:
    // Saves and unsets all eight variables, so each case starts with no proxy setting and adds
    // only its own.
    ProxyEnv() {
        for (const char* n : kNames) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(n);
        }
    }
    // Puts back each saved value, and unsets any variable that was not set before.
    ~ProxyEnv() {
        for (auto& [n, v] : saved_) {
            if (v)
                ::setenv(n, v->c_str(), 1);
            else
                ::unsetenv(n);
        }
    }
    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    // Both spellings are listed because the cases below set upper- and lower-case forms.
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(HttpClient, GetReturnsStatusHeadersAndBody) {
    HttpServer srv;
    srv.route("/hello", answer(200, "hello world", {{"X-One", "1"}, {"Content-Type", "text/plain"}, {"X-Two", "2"}}));
    auto c = make_client();
    auto r = c->get(srv.base_url() + "/hello?x=1");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->reason, "OK");
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->body, "hello world");
    EXPECT_FALSE(r->body_error);
    // Lookup ignores case, while the stored names keep the server's spelling, as the finds below
    // rely on.
    EXPECT_EQ(r->header("x-one"), "1");
    EXPECT_EQ(r->header("CONTENT-TYPE"), "text/plain");
    // Headers come in the order the server sent them.
    std::vector<std::string> names;
    for (auto& [k, v] : r->headers) names.push_back(k);
    auto one = std::find(names.begin(), names.end(), "X-One");
    auto two = std::find(names.begin(), names.end(), "X-Two");
    ASSERT_NE(one, names.end());
    ASSERT_NE(two, names.end());
    EXPECT_LT(one, two);
    // The recorded target keeps the query string as sent.
    EXPECT_EQ(srv.requests().at(0).target, "/hello?x=1");
}

TEST(HttpClient, StatusTextUsesStandardReasonPhrases) {
    HttpServer srv;
    srv.route("/teapot", answer(418, ""));
    srv.route("/odd", answer(599, ""));
    auto c = make_client();
    auto nf = c->get(srv.base_url() + "/missing");
    ASSERT_TRUE(nf.ok()) << nf.error();
    // status_text joins the code and its phrase; 599 has no standard phrase, so only the number is
    // given.
    EXPECT_EQ(nf->status_text(), "404 Not Found");
    EXPECT_FALSE(nf->success());
    EXPECT_EQ(c->get(srv.base_url() + "/teapot")->status_text(), "418 I'm a teapot");
    EXPECT_EQ(c->get(srv.base_url() + "/odd")->status_text(), "599");

    struct Case {
        uint16_t code;
        std::string_view phrase;
    };
    // An unassigned code such as 209, and 0, give an empty phrase.
    for (auto [code, phrase] : {Case{103, "Early Hints"}, Case{226, "IM Used"}, Case{308, "Permanent Redirect"},
                                Case{421, "Misdirected Request"}, Case{451, "Unavailable For Legal Reasons"},
                                Case{511, "Network Authentication Required"}, Case{209, ""}, Case{0, ""}})
        EXPECT_EQ(sorvel::http::reason_phrase(code), phrase) << code;
}

TEST(HttpClient, SendsHeadersInOrderAndUserAgentOnlyWhenGiven) {
    HttpServer srv;
    srv.route("/h", answer(200, "ok"));
    Request req;
    req.url = srv.base_url() + "/h";
    req.headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}, {"X-C", "3"}};

    ASSERT_TRUE(make_client()->send(req).ok());
    ClientOptions with_ua;
    with_ua.user_agent = "Tester/1.0 (+https://example.invalid)";
    ASSERT_TRUE(make_client(with_ua)->send(req).ok());

    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::vector<std::string> order;
    for (auto& [k, v] : reqs[0].headers)
        if (k.rfind("X-", 0) == 0) order.push_back(k + "=" + v);
    // An empty value is still sent, and custom headers keep the order of req.headers; rfind at
    // position 0 acts as a starts-with test.
    EXPECT_EQ(order, (std::vector<std::string>{"X-B=2", "X-A=1", "X-Empty=", "X-C=3"}));
    EXPECT_FALSE(header_of(reqs[0], "User-Agent"));
    EXPECT_FALSE(header_of(reqs[0], "Accept-Encoding"));  // bodies come raw
    EXPECT_EQ(header_of(reqs[1], "User-Agent"), "Tester/1.0 (+https://example.invalid)");
}

TEST(HttpClient, PostsBodyWithoutAddingAContentType) {
    HttpServer srv;
    srv.route("/post", answer(201, "made"));
    auto c = make_client();
    std::string binary("a\0b\r\nc", 6);

    Request plain;
    plain.method = "POST";
    plain.url = srv.base_url() + "/post";
    plain.body = binary;
    auto r = c->send(plain);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status_text(), "201 Created");

    Request typed = plain;
    typed.method = "PUT";
    typed.headers = {{"Content-Type", "application/json"}};
    typed.body = R"({"a":1})";
    ASSERT_TRUE(c->send(typed).ok());

    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The NUL and CR LF inside the body arrive unchanged.
    EXPECT_EQ(reqs[0].body, binary);
    // No Content-Type is added when none is given, and no Expect header is sent.
    EXPECT_FALSE(header_of(reqs[0], "Content-Type"));
    EXPECT_FALSE(header_of(reqs[0], "Expect"));
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].body, R"({"a":1})");
    EXPECT_EQ(header_of(reqs[1], "Content-Type"), "application/json");
}

TEST(HttpClient, HeadHasNoBody) {
    HttpServer srv;
    srv.route("/h", answer(200, "0123456789"));
    Request req;
    req.method = "HEAD";
    req.url = srv.base_url() + "/h";
    auto r = make_client()->send(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    // Content-Length still gives the ten bytes a GET would have returned.
    EXPECT_EQ(r->header("Content-Length"), "10");
}

TEST(HttpClient, FollowsRedirectsAndReportsTheFinalResponse) {
    HttpServer srv;
    srv.route("/final", answer(200, "arrived", {{"X-Final", "yes"}}));
    auto c = make_client();
    for (unsigned code : {301u, 302u, 303u, 307u, 308u}) {
        std::string from = "/from" + std::to_string(code);
        // Each redirect carries its own body and an X-Hop header; the result must show neither.
        srv.route(from, answer(code, "moved body", {{"Location", srv.base_url() + "/final"}, {"X-Hop", "1"}}));
        auto r = c->get(srv.base_url() + from);
        ASSERT_TRUE(r.ok()) << code << ": " << r.error();
        EXPECT_EQ(r->status, 200) << code;
        EXPECT_EQ(r->body, "arrived") << code;
        EXPECT_EQ(r->header("X-Final"), "yes") << code;
        // Only the final response's headers are kept.
        EXPECT_FALSE(r->header("X-Hop")) << code;
    }
    // A redirect whose target answers 404 gives that 404 (a response, no error).
    srv.route("/to-missing", answer(302, "", {{"Location", "/nowhere"}}));
    // The relative Location resolves against the same server.
    auto nf = c->get(srv.base_url() + "/to-missing");
    ASSERT_TRUE(nf.ok()) << nf.error();
    EXPECT_EQ(nf->status, 404);
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
    HttpServer srv;
    serve_hops(srv, 302);  // /hop/N redirects to /hop/N-1; /hop/0 answers
    auto c = make_client();
    // Ten redirects are within the limit; eleven are not.
    auto ten = c->get(srv.base_url() + "/hop/10");
    ASSERT_TRUE(ten.ok()) << ten.error();
    EXPECT_EQ(ten->body, "end");

    auto eleven = c->get(srv.base_url() + "/hop/11");
    ASSERT_FALSE(eleven.ok());
    EXPECT_FALSE(eleven.error().empty());

    srv.route("/loop", answer(301, "", {{"Location", "/loop"}}));
    // A redirect to itself never ends, so it fails once the redirect limit is passed.
    EXPECT_FALSE(c->get(srv.base_url() + "/loop").ok());

    // With following switched off the redirect itself is the response.
    ClientOptions none;
    none.max_redirects = 0;
    auto raw = make_client(none)->get(srv.base_url() + "/loop");
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_EQ(raw->status, 301);
}

TEST(HttpClient, RefusesRedirectsToOtherSchemes) {
    HttpServer srv;
    srv.route("/file", answer(302, "", {{"Location", "file:///etc/passwd"}}));
    srv.route("/ftp", answer(301, "", {{"Location", "ftp://127.0.0.1/x"}}));
    auto c = make_client();
    for (const char* path : {"/file", "/ftp"}) {
        auto r = c->get(srv.base_url() + path);
        // The target is not followed and no response comes back; the message reads r->status only
        // when the assertion fails, that is when r is ok.
        ASSERT_FALSE(r.ok()) << path << " gave " << r->status << " " << r->body;
        EXPECT_FALSE(r.error().empty());
    }
}

TEST(HttpClient, RefusesUrlsThatAreNotAbsoluteHttp) {
    auto c = make_client();
    // Empty, relative and scheme-less URLs, other schemes, an empty host and a space in the host
    // are all refused.
    for (const char* url : {"", "/cdn_list.json", "cdn_list.json", "127.0.0.1/x", "ftp://127.0.0.1/x",
                            "file:///etc/passwd", "gopher://127.0.0.1/", "http://", "http://exa mple/"}) {
        auto r = c->get(url);
        ASSERT_FALSE(r.ok()) << "'" << url << "' was accepted";
        EXPECT_FALSE(r.error().empty()) << url;
    }
    auto scheme = c->get("ftp://127.0.0.1/x");
    // The error names the refused scheme.
    EXPECT_NE(scheme.error().find("ftp"), std::string::npos) << scheme.error();
}

TEST(HttpClient, RefusesLineBreaksInRequestHeaders) {
    HttpServer srv;
    srv.route("/h", answer(200, "ok"));
    auto c = make_client();
    Request bad;
    bad.url = srv.base_url() + "/h";
    bad.headers = {{"X-A", "1\r\nX-Injected: yes"}};
    // A CR LF in a value would start a new header line, and a name may not contain a space; both
    // requests are refused.
    EXPECT_FALSE(c->send(bad).ok());
    bad.headers = {{"X A", "1"}};
    EXPECT_FALSE(c->send(bad).ok());
    Request method;
    method.url = bad.url;
    method.method = "GET /x HTTP/1.1\r\n";
    EXPECT_FALSE(c->send(method).ok());
    // None of the three refused requests reached the server.
    EXPECT_TRUE(srv.requests().empty());

    ClientOptions ua;
    ua.user_agent = "x\r\nX-Injected: yes";
    // A bad User-Agent is refused when the client is built, not at the first request.
    EXPECT_FALSE(Client::build(ua).ok());
}

TEST(HttpClient, ConnectionRefusedIsNoResponse) {
    // The port from closed_port takes no connection, so the result is an error and not a response.
    auto r = make_client()->get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
}

TEST(HttpClient, TimeOutBeforeHeadersIsNoResponse) {
    HttpServer srv;
    Reply slow = answer(200, "late");
    slow.delay_headers = 600s;  // the server's end cuts it short
    srv.route("/slow", slow);
    ClientOptions o;
    // 200 ms against a 600 s header delay: the client gives up first, and without headers there is
    // no response.
    o.timeout = 200ms;
    auto r = make_client(o)->get(srv.base_url() + "/slow");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(says_timed_out(r.error())) << r.error();
}

TEST(HttpClient, BodyFailuresKeepTheResponseAndWhatArrived) {
    HttpServer srv;
    // The headers, then a body that never comes (the gate opens only when the
    // server stops).
    Reply stalled = answer(200, "never sent", {{"Content-Type", "text/plain"}});
    stalled.body_gate = std::make_shared<Gate>();
    srv.route("/stall", stalled);
    Reply cut = answer(200, std::string(1000, 'x'));
    // The server sends 100 of the 1000 bytes and then closes.
    cut.cut_after = 100;
    srv.route("/cut", cut);
    // A Content-Length far beyond memory must not be taken as an allocation size.
    Reply huge = answer(200, "abc", {{"Content-Length", "999999999999999"}});
    // Only two bytes follow the 999999999999999-byte Content-Length.
    huge.cut_after = 2;
    srv.route("/huge", huge);

    // The time-out is the fault under test, so only the stalled request has
    // one. It must end the body, not the connection: on a busy machine the
    // headers may take longer than a short time-out, so a longer one is tried.
    sorvel::Result<sorvel::http::Response> s = sorvel::Err("not sent");
    // Tries each limit in turn; a time-out before the headers is allowed, and the first try that
    // gets the headers ends the loop.
    for (auto limit : {300ms, 3000ms, 30000ms}) {
        ClientOptions o;
        o.timeout = limit;
        s = make_client(o)->get(srv.base_url() + "/stall");
        if (s.ok()) break;
        EXPECT_TRUE(says_timed_out(s.error())) << s.error();
    }
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->status, 200);
    ASSERT_TRUE(s->body_error);
    // The time-out ended the body, while the status and headers stay usable.
    EXPECT_NE(s->body_error->find("timed out"), std::string::npos) << *s->body_error;
    EXPECT_EQ(s->header("Content-Type"), "text/plain");
    EXPECT_FALSE(s->bytes().ok());
    EXPECT_FALSE(s->text().ok());
    // text() reports the same body error.
    EXPECT_EQ(s->text().error(), *s->body_error);

    auto c = make_client();  // no time-out: these bodies end by themselves
    for (auto [path, got] : {std::pair{"/cut", 100u}, std::pair{"/huge", 2u}}) {
        auto r = c->get(srv.base_url() + path);
        ASSERT_TRUE(r.ok()) << path << ": " << r.error();
        ASSERT_TRUE(r->body_error) << path;
        // The bytes that did arrive are kept: 100 for /cut, 2 for /huge.
        EXPECT_EQ(r->body.size(), got) << path;
        EXPECT_FALSE(r->bytes().ok()) << path;
    }
}

TEST(HttpClient, BoundedBodiesStopAtTheirLimit) {
    HttpServer srv;
    srv.route("/exact", answer(200, std::string(100, 'e')));
    srv.route("/declared", answer(200, std::string(101, 'd')));  // Content-Length says 101
    // Chunked, so the length is only known as it arrives: 3 x 60 bytes.
    std::string chunked;
    // Each chunk carries 60 bytes, so /chunked totals 180 with no Content-Length to check in
    // advance.
    for (int i = 0; i < 3; ++i) chunked += "3c\r\n" + std::string(60, 'c') + "\r\n";
    chunked += "0\r\n\r\n";
    srv.route("/chunked", answer(200, chunked, {{"Transfer-Encoding", "chunked"}}));
    srv.route("/small-chunked", answer(200, "3c\r\n" + std::string(60, 's') + "\r\n0\r\n\r\n",
                                      {{"Transfer-Encoding", "chunked"}}));
    auto c = make_client();

    struct Case {
        const char* path;
        std::optional<uint64_t> bound;
        std::size_t body;  // bytes expected when it succeeds
        bool over;
    };
    // A bound equal to the body passes; one byte over, or a chunked total over it, fails with the
    // message below. With no bound, all 180 bytes are taken. A bound of 0 refuses the 101-byte
    // body.
    const Case cases[] = {
        {"/exact", 100, 100, false},  {"/declared", 100, 0, true}, {"/chunked", 100, 0, true},
        {"/small-chunked", 100, 60, false}, {"/chunked", std::nullopt, 180, false}, {"/declared", 0, 0, true},
    };
    for (const auto& k : cases) {
        Request req;
        req.url = srv.base_url() + k.path;
        req.max_body_bytes = k.bound;
        auto r = c->send(req);
        ASSERT_TRUE(r.ok()) << k.path << ": " << r.error();
        EXPECT_EQ(r->status, 200) << k.path;
        if (k.over) {
            ASSERT_TRUE(r->body_error) << k.path;
            EXPECT_EQ(*r->body_error, "response body is larger than " + std::to_string(*k.bound) + " bytes");
            // What was kept before stopping never exceeds the bound.
            EXPECT_LE(r->body.size(), *k.bound) << k.path;
            EXPECT_FALSE(r->bytes().ok());
        } else {
            EXPECT_FALSE(r->body_error) << k.path << ": " << *r->body_error;
            EXPECT_EQ(r->body.size(), k.body) << k.path;
        }
    }
}

TEST(HttpClient, LargeBodyArrivesIntact) {
    HttpServer srv;
    std::string big(24u << 20, '\0');
    // 24 MiB of position-dependent bytes, so a dropped, repeated or reordered piece changes the
    // comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    srv.route("/big", answer(200, big));
    auto r = make_client()->get(srv.base_url() + "/big");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_FALSE(r->body_error);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 24 MiB.
    EXPECT_TRUE(r->body == big);
    auto bytes = r->bytes();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), big.size());
}

TEST(HttpClient, BodySinkTakesTheFinalBodyInPiecesAndCanRefuseIt) {
    HttpServer srv;
    std::string big(3u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 11);
    srv.route("/big", answer(200, big, {{"X-Kind", "big"}}));
    srv.route("/moved", answer(302, "redirect body", {{"Location", "/big"}}));
    srv.route("/empty", answer(204, ""));
    srv.route("/missing", answer(404, std::string(100000, 'e')));
    Reply cut = answer(200, std::string(5000, 'c'));
    cut.cut_after = 1000;
    srv.route("/cut", cut);
    auto c = make_client();

    struct Seen {
        int starts = 0;
        uint16_t status = 0;
        std::string kind, body;
        std::size_t pieces = 0;
    };
    // Builds a sink that records into seen. start counts its calls, records the status and X-Kind,
    // and accepts the body only when want is true. write appends each piece and asks for more only
    // when keep_writing is true. The lambdas hold seen by reference, so each Seen must outlive its
    // request.
    auto sink_for = [](Seen& seen, bool want, bool keep_writing = true) {
        sorvel::http::BodySink s;
        s.start = [&seen, want](uint16_t st, const std::vector<std::pair<std::string, std::string>>& h) {
            ++seen.starts;
            seen.status = st;
            for (auto& [k, v] : h)
                if (k == "X-Kind") seen.kind = v;
            return want;
        };
        s.write = [&seen, keep_writing](std::string_view b) {
            seen.body.append(b);
            ++seen.pieces;
            return keep_writing;
        };
        return s;
    };
    // Sends a GET to path with the sink attached instead of collecting the body in the response.
    auto get = [&](const std::string& path, sorvel::http::BodySink& sink) {
        Request req;
        req.url = srv.base_url() + path;
        req.body_sink = &sink;
        return c->send(req);
    };

    // Through a redirect: only the final body, in pieces, none kept in the response.
    Seen a;
    auto sa = sink_for(a, true);
    auto ra = get("/moved", sa);
    ASSERT_TRUE(ra.ok()) << ra.error();
    EXPECT_EQ(ra->status, 200);
    EXPECT_FALSE(ra->body_error);
    EXPECT_TRUE(ra->body.empty());
    EXPECT_EQ(a.starts, 1);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.kind, "big");
    EXPECT_TRUE(a.body == big);
    // 3 MiB is expected to arrive over more than one write call.
    EXPECT_GT(a.pieces, 1u);

    // An empty body still starts the sink once.
    Seen e;
    auto se = sink_for(e, true);
    auto re = get("/empty", se);
    ASSERT_TRUE(re.ok()) << re.error();
    EXPECT_EQ(e.starts, 1);
    EXPECT_EQ(e.status, 204);
    EXPECT_TRUE(e.body.empty());

    // Refused at the start: nothing written, the status still known.
    Seen m;
    auto sm = sink_for(m, false);
    auto rm = get("/missing", sm);
    ASSERT_TRUE(rm.ok()) << rm.error();
    EXPECT_EQ(rm->status, 404);
    EXPECT_EQ(m.starts, 1);
    // A refused body is not an error: the request is ok, the status is 404, and write is never
    // called.
    EXPECT_EQ(m.pieces, 0u);

    // A writer that gives up, and a body cut short, both end with a body error.
    Seen w;
    auto sw = sink_for(w, true, false);
    auto rw = get("/big", sw);
    ASSERT_TRUE(rw.ok()) << rw.error();
    EXPECT_TRUE(rw->body_error);
    // write returned false after the first piece, so no second piece comes and the body counts as
    // failed.
    EXPECT_EQ(w.pieces, 1u);
    Seen k;
    auto sk = sink_for(k, true);
    auto rk = get("/cut", sk);
    ASSERT_TRUE(rk.ok()) << rk.error();
    EXPECT_TRUE(rk->body_error);
    // The sink received the 1000 bytes sent before the cut.
    EXPECT_EQ(k.body.size(), 1000u);
}

TEST(HttpClient, TextDecodesByDeclaredCharset) {
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"none declared is UTF-8", "", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"plain text type", "text/plain", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"latin-1", "text/html; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"latin-1 quoted", "text/html;charset=\"latin1\"", "caf\xE9", "caf\xC3\xA9"},
        {"windows-1251 via iconv", "text/plain; charset=windows-1251", "\xCF\xF0\xE8",
         "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"unknown charset reads as UTF-8", "text/plain; charset=x-no-such", "ok \xC3\xA9", "ok \xC3\xA9"},
        {"invalid UTF-8 replaced", "application/json", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"UTF-8 byte-order mark dropped", "", "\xEF\xBB\xBF[1]", "[1]"},
    };
    HttpServer srv;
    // One route per case, /t0, /t1 and so on, with a Content-Type header only when the case has
    // one.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::pair<std::string, std::string>> h;
        if (!cases[i].content_type.empty()) h.emplace_back("Content-Type", cases[i].content_type);
        srv.route("/t" + std::to_string(i), answer(200, cases[i].body, h));
    }
    auto c = make_client();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = c->get(srv.base_url() + "/t" + std::to_string(i));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->body, cases[i].body) << cases[i].name;  // raw bytes untouched
        // text() decodes by the charset parameter, reads an absent or unknown one as UTF-8,
        // replaces invalid bytes and drops a UTF-8 byte-order mark.
        auto t = r->text();
        ASSERT_TRUE(t.ok()) << cases[i].name;
        EXPECT_EQ(*t, cases[i].text) << cases[i].name;
    }
}

TEST(HttpClient, TakesProxiesFromTheEnvironment) {
    HttpServer origin;
    origin.route("/p", answer(200, "direct"));
    HttpServer proxy_a, proxy_b;
    // Each proxy answers every request with its own body, so the response shows which path the
    // request took.
    proxy_a.handler([](const RecordedRequest&, Reply& r) {
        r.body = "via a";
        return true;
    });
    proxy_b.handler([](const RecordedRequest&, Reply& r) {
        r.body = "via b";
        return true;
    });
    const std::string url = origin.base_url() + "/p";

    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;
        const char* body;
    };
    // Lower case beats upper case, a scheme's own variable beats ALL_PROXY, and HTTPS_PROXY does
    // not apply to an http URL. A NO_PROXY that lists the origin's host sends the request direct.
    const std::vector<Case> cases = {
        {"no variables", {}, "direct"},
        {"upper-case HTTP_PROXY", {{"HTTP_PROXY", proxy_a.base_url()}}, "via a"},
        {"lower case wins", {{"HTTP_PROXY", proxy_a.base_url()}, {"http_proxy", proxy_b.base_url()}}, "via b"},
        {"ALL_PROXY as fallback", {{"ALL_PROXY", proxy_b.base_url()}}, "via b"},
        {"scheme proxy before ALL_PROXY", {{"ALL_PROXY", proxy_b.base_url()}, {"HTTP_PROXY", proxy_a.base_url()}},
         "via a"},
        {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", proxy_a.base_url()}}, "direct"},
        {"NO_PROXY bypasses", {{"HTTP_PROXY", proxy_a.base_url()}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
        {"no_proxy lower case", {{"ALL_PROXY", proxy_a.base_url()}, {"no_proxy", "localhost,127.0.0.1"}}, "direct"},
        {"NO_PROXY for another host", {{"HTTP_PROXY", proxy_a.base_url()}, {"NO_PROXY", "example.invalid"}},
         "via a"},
    };
    for (auto& tc : cases) {
        // A fresh ProxyEnv clears every variable for the case, and the client is built after the
        // case's variables are set.
        ProxyEnv env;
        for (auto& [k, v] : tc.env) env.set(k, v);
        auto r = make_client()->get(url);
        ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error();
        EXPECT_EQ(r->body, tc.body) << tc.name;
    }
    // A proxied request names the origin in absolute form.
    auto seen = proxy_a.requests();
    ASSERT_FALSE(seen.empty());
    // Through a proxy, the request target is the full URL, not just the path.
    EXPECT_EQ(seen[0].target, url);
}

TEST(HttpClient, ServesManyThreadsAtOnceOnOneClient) {
    HttpServer srv;
    auto gate = std::make_shared<Gate>();
    srv.handler([gate](const RecordedRequest& rq, Reply& r) {
        if (rq.target.rfind("/n/", 0) != 0) return false;
        r.body = "body of " + rq.target;
        if (rq.target.find("held") != std::string::npos) r.gate = gate;
        return true;
    });
    auto c = make_client();
    // Eight threads each send eight requests through the same client.
    constexpr int kThreads = 8, kPerThread = 8;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread's first request is held until all eight are waiting.
            for (int i = 0; i < kPerThread; ++i) {
                std::string path = "/n/" + std::to_string(t) + "-" + std::to_string(i) + (i == 0 ? "-held" : "");
                auto r = c->get(srv.base_url() + path);
                got[t].push_back(r.ok() ? r->body : "error: " + r.error());
            }
        });
    }
    // All eight first requests must be waiting together, which needs the client to run them in
    // parallel; opening the gate then lets them finish.
    EXPECT_TRUE(gate->wait_for_waiting(kThreads, 30s));
    gate->open();
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(got[t].size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(got[t][i],
                      "body of /n/" + std::to_string(t) + "-" + std::to_string(i) + (i == 0 ? "-held" : ""));
    }
    EXPECT_EQ(gate->peak_waiting(), static_cast<std::size_t>(kThreads));
    // At least eight connections were open together, one per held request.
    EXPECT_GE(srv.peak_connections(), static_cast<std::size_t>(kThreads));
}

TEST(HttpTestServer, HoldsManyConnectionsAtOnce) {
    HttpServer srv;
    auto gate = std::make_shared<Gate>();
    Reply held = answer(200, "released");
    held.gate = gate;
    srv.route("/held", held);
    // 64 threads, each with its own client, all held by one gate.
    constexpr std::size_t kClients = 64;
    std::vector<std::string> bodies(kClients);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            auto r = make_client()->get(srv.base_url() + "/held");
            bodies[i] = r.ok() ? r->body : r.error();
        });
    }
    EXPECT_TRUE(gate->wait_for_waiting(kClients, 60s));
    gate->open();
    for (auto& t : threads) t.join();
    for (auto& b : bodies) EXPECT_EQ(b, "released");
    EXPECT_EQ(srv.request_count("/held"), kClients);
    // The server held all 64 connections and requests at the same moment.
    EXPECT_EQ(srv.peak_connections(), kClients);
    EXPECT_EQ(srv.peak_in_flight(), kClients);
}

TEST(HttpTestServer, StopsWhileRequestsAreStalledOrHeld) {
    auto srv = std::make_unique<HttpServer>();
    Reply stalled = answer(200, "never");
    // /stall sends headers and then stalls the body, /delay holds back the headers, and /held
    // waits on a gate that is never opened.
    stalled.stall_body = 600s;
    srv->route("/stall", stalled);
    Reply delayed = answer(200, "never");
    delayed.delay_headers = 600s;
    srv->route("/delay", delayed);
    Reply held = answer(200, "never");
    held.gate = std::make_shared<Gate>();
    srv->route("/held", held);

    const std::string base = srv->base_url();
    std::vector<sorvel::Result<sorvel::http::Response>> results;
    std::mutex m;
    std::vector<std::thread> threads;
    for (const char* path : {"/stall", "/delay", "/held"}) {
        threads.emplace_back([&, path] {
            auto r = make_client()->get(base + path);  // no time-out
            std::lock_guard lk(m);
            results.push_back(std::move(r));
        });
    }
    // Waits up to 6000 × 5 ms, which is 30 s, for all three requests to reach the server.
    for (int i = 0; i < 6000 && srv->requests().size() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(srv->requests().size(), 3u);
    srv.reset();  // must not wait for the faults to end
    // These threads have no time-out of their own, so each one ends only once the stopped server
    // drops its connection.
    for (auto& t : threads) t.join();
    ASSERT_EQ(results.size(), 3u);
    for (auto& r : results) {
        // Either no response or a cut body; never the promised body.
        if (r.ok()) {
            EXPECT_TRUE(r->body_error);
        }
    }
}
