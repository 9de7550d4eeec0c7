/*
 * Runs fetch_url, fetch_server_list and ping_server against local test servers that record each
 * request, so the tests can check the method, headers, body and target as they arrived. fetch_url
 * adds a fixed, ordered set of identity headers and a User-Agent, follows redirects and decodes
 * bodies by charset. It also bounds body size and reports transport failures as errors, while any
 * HTTP status is returned as an answer. fetch_server_list and ping_server build their own paths
 * from a base address. ping_server turns every outcome into 1 or -1 and sends no User-Agent.
 */
#include "commands/web_requests.hpp"

#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <optional>

#include "commands/hwid.hpp"
#include "commands/service_settings.hpp"
#include "kit/http_server.hpp"
#include "kit/ports.hpp"

using namespace sorvel;
using sorvel::testkit::answer;
using sorvel::testkit::closed_port;
using sorvel::testkit::Gate;
using sorvel::testkit::header_of;
using sorvel::testkit::HttpServer;
using sorvel::testkit::RecordedRequest;
using sorvel::testkit::Reply;
using namespace std::chrono_literals;

namespace {

// The identity and content-type headers as sent, in order.
std::vector<std::pair<std::string, std::string>> identity_headers(const RecordedRequest& r) {
    // Keeps every header whose name starts with "X-", plus Content-Type in any letter case, in the
    // order they were sent, so ordering mistakes show up in comparisons.
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [k, v] : r.headers)
        if (k.rfind("X-", 0) == 0 || strcasecmp(k.c_str(), "Content-Type") == 0) out.emplace_back(k, v);
    return out;
}

// Fields not given stay absent, which fetch_url treats differently from empty strings, e.g. an
// empty content type is still sent.
UrlFetchRequest fetch(std::string url, std::optional<std::string> method = std::nullopt,
                      std::optional<std::string> body = std::nullopt,
                      std::optional<std::string> content_type = std::nullopt) {
    return UrlFetchRequest{std::move(url), std::move(method), std::move(body), std::move(content_type)};
}

// Built once as a function-local static, so hwid and hidden_hwid are computed on first use only.
// The last two headers are expected to be sent with empty values.
const std::vector<std::pair<std::string, std::string>>& expected_identity() {
    static const std::vector<std::pair<std::string, std::string>> h = {
        {"X-UserAgent", "Halvorn 2.2.4"},  {"X-GameLauncherHash", std::string(launcher_hash())},
        {"X-HWID", hwid()},                {"X-HiddenHWID", hidden_hwid()},
        {"X-GameLauncherCertificate", ""}, {"X-DiscordID", ""},
    };
    return h;
}

}  // namespace

TEST(FetchUrl, ChoosesTheMethodFromAnyCase) {
    HttpServer srv;
    srv.route("/m", answer(200, "answer"));
    struct Case {
        std::optional<std::string> method;
        std::string sent;
    };
    // Method names are matched in any letter case against GET, POST, PUT, DELETE and HEAD. An
    // absent or empty method, or any other name such as "Patch", is sent as GET.
    const Case cases[] = {{std::nullopt, "GET"}, {"", "GET"},          {"post", "POST"}, {"Put", "PUT"},
                          {"delete", "DELETE"}, {"HEAD", "HEAD"},      {"Patch", "GET"}, {"OPTIONS", "GET"},
                          {"get", "GET"},       {"TRACE", "GET"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method.value_or("(absent)"));
        // The count taken before each call proves that exactly one request reached the server per
        // fetch.
        auto before = srv.requests().size();
        auto r = fetch_url(fetch(srv.base_url() + "/m", c.method));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, 200);
        // A HEAD reply carries no body, so the expected body is empty only for that case.
        EXPECT_EQ(r->body, c.sent == "HEAD" ? "" : "answer");
        auto reqs = srv.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().method, c.sent);
    }
}

TEST(FetchUrl, SendsTheIdentityHeadersInOrderThenTheContentType) {
    HttpServer srv;
    srv.route("/id", answer(200, "{}"));
    ASSERT_TRUE(fetch_url(fetch(srv.base_url() + "/id")).ok());
    ASSERT_TRUE(fetch_url(fetch(srv.base_url() + "/id", "POST", "{\"a\":1}", "application/json")).ok());
    // An empty content type is still sent as an empty Content-Type header, unlike the absent one
    // in the first request.
    ASSERT_TRUE(fetch_url(fetch(srv.base_url() + "/id", "POST", "x", "")).ok());
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);

    EXPECT_EQ(identity_headers(reqs[0]), expected_identity()) << "no Content-Type of its own";
    auto with_type = expected_identity();
    with_type.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(identity_headers(reqs[1]), with_type);
    auto empty_type = expected_identity();
    empty_type.emplace_back("Content-Type", "");
    EXPECT_EQ(identity_headers(reqs[2]), empty_type);

    // The User-Agent header is distinct from X-UserAgent: it appends the project page in
    // parentheses.
    for (const auto& r : reqs) EXPECT_EQ(header_of(r, "User-Agent"), launcher_user_agent());
    EXPECT_EQ(launcher_user_agent(), "Halvorn 2.2.4 (+" + std::string(project_page_url()) + ")");
    // hwid always yields a 40-character string.
    EXPECT_EQ(hwid().size(), 40u);
}

TEST(FetchUrl, SendsBodiesWithAnyMethodAndAnswersEveryStatus) {
    HttpServer srv;
    srv.route("/missing", answer(404, "no such user"));
    srv.route("/broken", answer(500, "{\"error\":\"db\"}"));
    srv.route("/ok", answer(201, "created"));

    // A body is sent even with GET. Statuses such as 404 and 500 come back as successful results
    // carrying status and body, not as errors.
    auto get = fetch_url(fetch(srv.base_url() + "/ok", "GET", "körper=1"));
    ASSERT_TRUE(get.ok()) << get.error();
    EXPECT_EQ(get->status, 201);
    EXPECT_EQ(srv.requests().back().method, "GET");
    EXPECT_EQ(srv.requests().back().body, "körper=1");

    auto nf = fetch_url(fetch(srv.base_url() + "/missing", "POST", "{}", "application/json"));
    ASSERT_TRUE(nf.ok()) << nf.error();
    EXPECT_EQ(nf->status, 404);
    EXPECT_EQ(nf->body, "no such user");

    auto err = fetch_url(fetch(srv.base_url() + "/broken", "PUT", "v"));
    ASSERT_TRUE(err.ok()) << err.error();
    EXPECT_EQ(err->status, 500);
    EXPECT_EQ(err->body, "{\"error\":\"db\"}");
    EXPECT_EQ(srv.requests().back().body, "v");
}

TEST(FetchUrl, DecodesBodiesByTheirCharset) {
    HttpServer srv;
    // Bodies are converted to UTF-8 using the charset in Content-Type. Without a charset, invalid
    // bytes are replaced rather than failing the call.
    srv.route("/cp1251", answer(200, "\xCF\xF0\xE8\xE2\xE5\xF2", {{"Content-Type", "text/plain; charset=windows-1251"}}));
    srv.route("/latin1", answer(200, "caf\xE9", {{"Content-Type", "text/html; charset=ISO-8859-1"}}));
    srv.route("/bad", answer(200, "ok\xFF\xFE" "end", {{"Content-Type", "application/json"}}));
    EXPECT_EQ(fetch_url(fetch(srv.base_url() + "/cp1251"))->body, "Привет");
    EXPECT_EQ(fetch_url(fetch(srv.base_url() + "/latin1"))->body, "café");
    EXPECT_EQ(fetch_url(fetch(srv.base_url() + "/bad"))->body, "ok\xEF\xBF\xBD\xEF\xBF\xBD" "end");
}

TEST(FetchUrl, FailuresAreTheClientsOwnTextsAndSendNothingUnsafe) {
    HttpServer srv;
    srv.route("/x", answer(200, "x"));
    // A content type with a line break would add headers of its own.
    for (std::string type : std::vector<std::string>{"text/plain\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3)}) {
        auto r = fetch_url(fetch(srv.base_url() + "/x", "POST", "b", type));
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().empty());
    }
    // Rejected content types are refused before any connection is made, so the server saw nothing.
    EXPECT_TRUE(srv.requests().empty());

    // An empty or unparsable URL, a non-HTTP scheme and a closed port each fail with a nonempty
    // error text.
    for (std::string url : std::vector<std::string>{"", "not a url", "file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/",
                            "http://127.0.0.1:" + std::to_string(closed_port()) + "/x"}) {
        SCOPED_TRACE(url);
        auto r = fetch_url(fetch(url));
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().empty());
    }

    // The server closes the connection after 10 body bytes. fetch_url treats such a truncated body
    // as a failure.
    Reply cut = answer(200, std::string(100000, 'a'));
    cut.cut_after = 10;
    srv.route("/cut", cut);
    auto r = fetch_url(fetch(srv.base_url() + "/cut"));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
}

TEST(FetchUrl, RedirectsToAnotherOriginGetNoIdentityHeaders) {
    HttpServer a, b;
    b.route("/land", answer(200, "landed"));
    a.route("/same", answer(200, "same origin"));
    a.route("/away307", answer(307, "", {{"Location", b.base_url() + "/land"}}));
    a.route("/away302", answer(302, "", {{"Location", b.base_url() + "/land?from=302"}}));
    a.route("/here", answer(301, "", {{"Location", "/same"}}));
    a.route("/ftp", answer(302, "", {{"Location", "ftp://127.0.0.1/land"}}));

    // The first request to server a carries all seven headers: six identity headers plus
    // Content-Type. After a 307 to another origin, the method, body and Content-Type are kept but
    // the identity headers are not. User-Agent is still sent.
    auto r = fetch_url(fetch(a.base_url() + "/away307", "POST", "secret=1", "application/x-www-form-urlencoded"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "landed");
    ASSERT_EQ(b.requests().size(), 1u);
    auto landed = b.requests().back();
    EXPECT_EQ(landed.method, "POST");  // 307 keeps method and body
    EXPECT_EQ(landed.body, "secret=1");
    EXPECT_EQ(identity_headers(landed),
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(header_of(landed, "User-Agent"), launcher_user_agent());
    EXPECT_EQ(identity_headers(a.requests().back()).size(), 7u);

    // A 302 to another origin becomes a GET and keeps the query string of the Location.
    ASSERT_TRUE(fetch_url(fetch(a.base_url() + "/away302", "POST", "x")).ok());
    EXPECT_EQ(b.requests().back().method, "GET");  // 302 turns POST into GET, as browsers do
    EXPECT_EQ(b.requests().back().target, "/land?from=302");
    EXPECT_TRUE(identity_headers(b.requests().back()).empty());

    // A relative Location resolves against the same server, so the identity headers are sent again
    // on the second hop.
    auto same = fetch_url(fetch(a.base_url() + "/here"));
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_EQ(same->body, "same origin");
    EXPECT_EQ(identity_headers(a.requests().back()), expected_identity());

    // A redirect to an ftp URL fails instead of being followed.
    auto ftp = fetch_url(fetch(a.base_url() + "/ftp"));
    EXPECT_FALSE(ftp.ok());
}

TEST(FetchUrl, AnswerBodiesAreBounded) {
    HttpServer srv;
    // One byte over kMaxWebAnswerBytes fails with the refusal text. fetch_server_list shares the
    // bound and the same text, and a body exactly at the bound passes.
    srv.route("/api/serverlist.json", answer(200, std::string(kMaxWebAnswerBytes + 1, '[')));
    srv.route("/big", answer(200, std::string(kMaxWebAnswerBytes + 1, 'a')));
    srv.route("/at-bound", answer(200, std::string(kMaxWebAnswerBytes, 'a')));
    const std::string refusal = "response body is larger than " + std::to_string(kMaxWebAnswerBytes) + " bytes";

    auto big = fetch_url(fetch(srv.base_url() + "/big"));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), refusal);
    auto list = fetch_server_list(srv.base_url() + "/api");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), refusal);

    auto at_bound = fetch_url(fetch(srv.base_url() + "/at-bound"));
    ASSERT_TRUE(at_bound.ok()) << at_bound.error();
    EXPECT_EQ(at_bound->body.size(), kMaxWebAnswerBytes);
}

TEST(FetchServerList, GetsTheListUnparsedWithoutIdentityHeaders) {
    HttpServer srv;
    srv.route("/api/serverlist.json", answer(200, "[{\"id\":\"a\"}]"));
    srv.route("/down/serverlist.json", answer(503, "maintenance"));
    // The handler catches a doubled slash, showing that a trailing slash on the base is kept when
    // "/serverlist.json" is appended.
    srv.handler([](const RecordedRequest& rq, Reply& out) {
        if (rq.target != "/api//serverlist.json") return false;
        out.body = "doubled";
        return true;
    });
    auto list = fetch_server_list(srv.base_url() + "/api");
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(*list, "[{\"id\":\"a\"}]");
    auto reqs = srv.requests();
    EXPECT_TRUE(identity_headers(reqs.back()).empty());
    EXPECT_EQ(header_of(reqs.back(), "User-Agent"), launcher_user_agent());

    EXPECT_EQ(fetch_server_list(srv.base_url() + "/api/").value(), "doubled");
    // A 503 still returns its body as the value. Only an unreachable server or an empty address is
    // an error.
    EXPECT_EQ(fetch_server_list(srv.base_url() + "/down").value(), "maintenance");
    EXPECT_FALSE(fetch_server_list("http://127.0.0.1:" + std::to_string(closed_port())).ok());
    EXPECT_FALSE(fetch_server_list("").ok());
}

TEST(PingServer, AnswersOneForTwoHundredsAndMinusOneForEverythingElse) {
    HttpServer srv;
    srv.route("/GetServerInformation", answer(200, "{}"));
    srv.route("/sub/GetServerInformation", answer(204, ""));
    srv.route("/gone/GetServerInformation", answer(404, ""));
    srv.route("/moved/GetServerInformation", answer(301, "", {{"Location", "/GetServerInformation"}}));
    struct Case {
        std::string ip;
        int64_t answer;
    };
    const std::string base = srv.base_url();
    // Trailing slashes are stripped before "/GetServerInformation" is appended, so no target
    // contains "//". Any 2xx gives 1, and a redirect is followed. Every failure, including bad
    // addresses and closed ports, is an ok result of -1, never an error.
    const Case cases[] = {
        {base, 1},          {base + "/", 1},          {base + "//", 1},
        {base + "/sub///", 1}, {base + "/gone", -1},  {base + "/moved", 1},
        {"", -1},           {"not an address", -1},   {"ftp://127.0.0.1", -1},
        {"http://127.0.0.1:" + std::to_string(closed_port()), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        auto r = ping_server(c.ip);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.answer);
    }
    for (const auto& rq : srv.requests()) {
        EXPECT_FALSE(header_of(rq, "User-Agent")) << rq.target;
        EXPECT_TRUE(identity_headers(rq).empty());
        EXPECT_EQ(rq.target.find("//"), std::string::npos) << rq.target;
    }
}

TEST(PingServer, GivesUpAfterFiveSeconds) {
    HttpServer srv;
    Reply slow = answer(200, "{}");
    // Headers are held back for 30 seconds. The 20-second bound shows the call gives up on its own
    // time-out and answers -1.
    slow.delay_headers = 30s;
    srv.route("/GetServerInformation", slow);
    auto start = std::chrono::steady_clock::now();
    auto r = ping_server(srv.base_url());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, -1);
    EXPECT_LT(took, 20s);  // bounded by the time-out, not by the server
}

TEST(PingServer, RepliesOnceTheStatusHasArrivedWithoutReadingTheBody) {
    // Headers, then a stall that outlasts the call's time-out.
    HttpServer stalled;
    Reply stall = answer(200, "{}");
    // The body is withheld until the gate opens. ping_server still answers 1, so it returns as
    // soon as the status line and headers arrive.
    stall.body_gate = std::make_shared<Gate>();  // opened when the server stops
    stalled.route("/GetServerInformation", stall);
    auto r = ping_server(stalled.base_url());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1);

    // A body far larger than the sockets can buffer, held near its end: a
    // client that reads the body lets the server reach the gate.
    HttpServer large;
    auto gate = std::make_shared<Gate>();
    // A 48 MiB body with the gate at 40 MiB: the server reaches the gate only if the client keeps
    // draining. peak_waiting of 0 means it never did.
    Reply body = answer(200, std::string(std::size_t{48} << 20, 'x'));
    body.body_gate = gate;
    body.body_gate_at = std::size_t{40} << 20;
    large.route("/GetServerInformation", body);
    auto l = ping_server(large.base_url());
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(*l, 1);
    EXPECT_EQ(gate->peak_waiting(), 0u) << "the body was read";
}
