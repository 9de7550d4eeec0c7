// Headers bound to the origin of a request: left out once a redirect leaves it.
#include <gtest/gtest.h>

#include <chrono>

#include "common/http_client.hpp"
#include "kit/http_server.hpp"

using namespace sorvel;
using sorvel::testkit::header_of;
using sorvel::testkit::HttpServer;
using sorvel::testkit::RecordedRequest;
using sorvel::testkit::Reply;
using namespace std::chrono_literals;

namespace {

Reply redirect(unsigned status, const std::string& to) {
    Reply r;
    r.status = status;
    r.headers = {{"Location", to}};
    return r;
}

}  // namespace

TEST(HttpOriginHeaders, StayWithTheirOriginAcrossRedirects) {
    HttpServer a, b;
    Reply end;
    end.body = "end";
    a.route("/end", end);
    b.route("/end", end);
    // A relative Location stays on server a, so the origin-only header must still be sent.
    a.route("/local", redirect(302, "/end"));
    a.route("/away", redirect(301, b.base_url() + "/back"));
    b.route("/back", redirect(302, a.base_url() + "/end"));  // returning does not bring them back

    auto c = http::Client::build({});
    ASSERT_TRUE(c.ok());
    http::Request req;
    req.headers = {{"X-Secret", "s"}, {"X-Public", "p"}};
    // The list is lower case while the header is set as X-Secret, so the header is only withheld
    // at b if matching ignores case.
    req.origin_only_headers = {"x-secret"};

    req.url = a.base_url() + "/local";
    auto r = (*c)->send(req);
    ASSERT_TRUE(r.ok()) << r.error();
    // The last request at a is the hop to /end, so the header survived a same-origin redirect.
    EXPECT_TRUE(header_of(a.requests().back(), "X-Secret"));

    req.url = a.base_url() + "/away";
    r = (*c)->send(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "end");
    // The chain is a /away, then b /back, then a /end. X-Public travels to every hop, but X-Secret
    // must be absent at b and at the final request back on a.
    EXPECT_FALSE(header_of(b.requests().back(), "X-Secret"));
    EXPECT_TRUE(header_of(b.requests().back(), "X-Public"));
    EXPECT_FALSE(header_of(a.requests().back(), "X-Secret"));
    EXPECT_EQ(a.requests().back().target, "/end");
}

TEST(HttpOriginHeaders, FollowingByHandKeepsTheLimitsOfTheClient) {
    HttpServer srv;
    serve_hops(srv, 307);
    // This reply is built here but routed only later. Its 700 ms delay applies before the headers
    // of the redirect are sent.
    Reply slow = redirect(302, "/hop/0");
    slow.delay_headers = 700ms;
    // A redirect to a file URL must make send fail rather than be followed.
    srv.route("/file", redirect(302, "file:///etc/passwd"));

    auto c = http::Client::build({});
    ASSERT_TRUE(c.ok());
    http::Request req;
    req.headers = {{"X-Secret", "s"}};
    req.origin_only_headers = {"X-Secret"};

    req.url = srv.base_url() + "/hop/10";
    // /hop/10 must arrive at the body "end" while /hop/11 must fail, pinning how many hops the
    // client follows.
    EXPECT_EQ((*c)->send(req)->body, "end");
    req.url = srv.base_url() + "/hop/11";
    EXPECT_FALSE((*c)->send(req).ok());
    req.url = srv.base_url() + "/file";
    EXPECT_FALSE((*c)->send(req).ok());
    // One time-out for the whole chain, not one per hop: each hop is quicker
    // than the time-out, the chain is not. Only this request has one.
    srv.route("/slow3", slow);
    srv.route("/slow0", redirect(302, "/slow3"));
    Reply slower = slow;
    slower.headers = {{"Location", "/slow0"}};
    // slower copies the 700 ms delay but points to /slow0. The chain /slow-start, /slow0, /slow3
    // therefore waits about 1400 ms in all against a 1000 ms limit, though no single hop exceeds
    // it.
    srv.route("/slow-start", slower);
    http::ClientOptions o;
    o.timeout = 1000ms;
    auto timed = http::Client::build(o);
    ASSERT_TRUE(timed.ok());
    req.url = srv.base_url() + "/slow-start";
    EXPECT_FALSE((*timed)->send(req).ok());
}
