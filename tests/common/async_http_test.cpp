/*
 * Exercises AsyncClient, which build creates from ClientOptions and whose send takes a Request and
 * a completion callback run on the client's own thread. The local send helper turns that callback
 * into a future with a 60-second limit, so a missing completion fails the test instead of hanging
 * it. The tests cover headers and bodies sent exactly as given, and refusal of unsendable requests
 * with specific error texts. They also cover the redirect limit and truncated or over-long bodies,
 * which come back as successful responses flagged through body_error.
 */
#include "common/async_http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "kit/http_server.hpp"

using sorvel::Result;
using sorvel::http::AsyncClient;
using sorvel::http::ClientOptions;
using sorvel::http::Request;
using sorvel::http::Response;
using sorvel::testkit::answer;
using sorvel::testkit::header_of;
using sorvel::testkit::HttpServer;
using sorvel::testkit::Reply;
using sorvel::testkit::serve_hops;
using namespace std::chrono_literals;

namespace {

// A build failure is recorded as a test failure before the value is taken.
std::shared_ptr<AsyncClient> make_client(ClientOptions o = {}) {
    auto c = AsyncClient::build(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error();
    return c.value();
}

// Sends and waits for the completion, which runs on the client's thread.
Result<Response> send(AsyncClient& c, Request req) {
    // The promise is shared so the completion holds its own reference to it wherever and whenever
    // it runs.
    auto done = std::make_shared<std::promise<Result<Response>>>();
    auto answered = done->get_future();
    c.send(std::move(req), [done](Result<Response> r) { done->set_value(std::move(r)); });
    if (answered.wait_for(60s) != std::future_status::ready) return sorvel::Err("no completion");
    return answered.get();
}

Request to(std::string url, std::string method = "GET") {
    Request r;
    r.url = std::move(url);
    r.method = std::move(method);
    return r;
}

}  // namespace

TEST(AsyncHttp, SendsOnlyTheCallersHeadersAndBody) {
    HttpServer srv;
    srv.route("/p", answer(201, "made", {{"X-Back", "1"}}));
    auto c = make_client();
    Request req = to(srv.base_url() + "/p", "POST");
    // Headers go out in the given order, including one with an empty value. A body containing a
    // NUL byte is sent whole. The client adds none of Accept, Content-Type, Expect or User-Agent
    // on its own.
    req.headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}};
    req.body = std::string("a\0b", 3);
    auto r = send(*c, req);
    ASSERT_TRUE(r.ok()) << r.error();
    // status_text joins the numeric code with its reason phrase, e.g. 201 gives "201 Created".
    EXPECT_EQ(r->status_text(), "201 Created");
    EXPECT_EQ(r->body, "made");
    EXPECT_EQ(r->header("X-Back"), "1");

    auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, std::string("a\0b", 3));
    std::vector<std::pair<std::string, std::string>> custom;
    for (auto& h : seen[0].headers)
        if (h.first.rfind("X-", 0) == 0) custom.push_back(h);
    EXPECT_EQ(custom, (decltype(custom){{"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}}));
    for (const char* own : {"Accept", "Content-Type", "Expect", "User-Agent"})
        EXPECT_FALSE(header_of(seen[0], own)) << own;
}

TEST(AsyncHttp, RefusesWhatCannotBeSentAndAnswersEachOnce) {
    HttpServer srv;
    auto c = make_client();
    Request bad_value = to(srv.base_url() + "/x");
    bad_value.headers = {{"X-A", "1\r\nX-Injected: yes"}};
    Request bad_name = to(srv.base_url() + "/x");
    bad_name.headers = {{"X A", "1"}};
    struct Case {
        Request req;
        std::string error;
    };
    // Each unsendable request fails with its own error text. None of them reaches the server, as
    // checked after the relative URL case.
    const Case cases[] = {
        {to(srv.base_url() + "/x", "GET /x HTTP/1.1\r\n"), "invalid request method"},
        {bad_name, "invalid header name"},
        {bad_value, "invalid value of header X-A"},
        {to(""), "invalid URL: empty"},
        {to("ftp://127.0.0.1/x"), "URL scheme is not allowed: ftp"},
    };
    for (const auto& k : cases) {
        auto r = send(*c, k.req);
        ASSERT_FALSE(r.ok()) << k.error;
        EXPECT_EQ(r.error(), k.error);
    }
    auto relative = send(*c, to("/x"));
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error(), "invalid URL: relative URL without a base");
    EXPECT_TRUE(srv.requests().empty());

    ClientOptions ua;
    ua.user_agent = "x\r\nX-Injected: yes";
    // A user agent containing a line break makes build itself fail.
    EXPECT_FALSE(AsyncClient::build(ua).ok());
}

TEST(AsyncHttp, RedirectsAndCutBodiesAsTheBlockingClientHasThem) {
    HttpServer srv;
    // serve_hops sets up a chain of 302 redirects. Ten hops are followed and eleven fail, so the
    // default options allow ten redirects.
    serve_hops(srv, 302);
    Reply cut = answer(200, std::string(1000, 'x'));
    cut.cut_after = 100;
    srv.route("/cut", cut);

    auto follows = make_client();
    auto ten = send(*follows, to(srv.base_url() + "/hop/10"));
    ASSERT_TRUE(ten.ok()) << ten.error();
    EXPECT_EQ(ten->body, "end");
    EXPECT_FALSE(send(*follows, to(srv.base_url() + "/hop/11")).ok());

    // A body cut after 100 bytes is still an ok response with status 200. body_error is set and
    // the 100 received bytes are kept.
    auto r = send(*follows, to(srv.base_url() + "/cut"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body_error);
    EXPECT_EQ(r->body.size(), 100u);

    ClientOptions as_is;
    // With max_redirects at 0, the 302 itself is returned, Location header included.
    as_is.max_redirects = 0;
    auto hop = send(*make_client(as_is), to(srv.base_url() + "/hop/3"));
    ASSERT_TRUE(hop.ok()) << hop.error();
    EXPECT_EQ(hop->status, 302);
    EXPECT_EQ(hop->header("Location"), "/hop/2");
}

TEST(AsyncHttp, BodiesStopAtTheirBound) {
    HttpServer srv;
    srv.route("/exact", answer(200, std::string(100, 'e')));
    srv.route("/over", answer(200, std::string(101, 'o')));
    auto c = make_client();
    // With max_body_bytes at 100, a 100-byte body passes cleanly. A 101-byte body sets body_error
    // with the bound in its text, and the kept body never exceeds 100 bytes.
    auto bounded = [&](const std::string& path) {
        Request r = to(srv.base_url() + path);
        r.max_body_bytes = 100;
        return send(*c, std::move(r));
    };
    auto exact = bounded("/exact");
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_FALSE(exact->body_error);
    EXPECT_EQ(exact->body.size(), 100u);
    auto over = bounded("/over");
    ASSERT_TRUE(over.ok()) << over.error();
    ASSERT_TRUE(over->body_error);
    EXPECT_EQ(*over->body_error, "response body is larger than 100 bytes");
    EXPECT_LE(over->body.size(), 100u);
}
