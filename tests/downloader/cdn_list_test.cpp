/*
 * Tests fetch_cdn_list and the shared CDN HTTP client against a local test server. The list is
 * fetched from the API base with every trailing slash trimmed and "/cdn_list.json" appended. The
 * body of any HTTP status counts as the result and is decoded to UTF-8 by its charset. A failure
 * before any response gets a fixed prefix, while a failure while reading the body is reported as
 * the client's own text. The list and the mod-info fetch share one body-size bound.
 */
#include "downloader/cdn_list.hpp"

#include <gtest/gtest.h>

#include "downloader/cdn_client.hpp"
#include "downloader/mod_info.hpp"
#include "kit/http_server.hpp"

using namespace sorvel;
using testkit::answer;
using testkit::HttpServer;
using testkit::Reply;

namespace {

// The prefix that fetch_cdn_list puts before errors when no response arrived at all.
const std::string kFailurePrefix = "Failed to fetch CDN list: ";

}  // namespace

TEST(CdnClient, AnnouncesTheLauncherUserAgent) {
    EXPECT_EQ(cdn_user_agent(), "Sorvel Launcher 1.0.0 (+https://git.sorvel.dev/sorvel/launcher)");
    HttpServer srv;
    srv.route("/ua", answer(200, "ok"));
    auto client = build_cdn_client();
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE((*client)->get(srv.base_url() + "/ua").ok());
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::optional<std::string> ua;
    // HTTP header names are case-insensitive, so the header is searched for without regard to
    // case.
    for (auto& [k, v] : reqs[0].headers)
        if (strcasecmp(k.c_str(), "User-Agent") == 0) ua = v;
    EXPECT_EQ(ua, cdn_user_agent());
}

TEST(CdnList, StripsEveryTrailingSlash) {
    HttpServer srv;
    const std::string list = R"([{"name":"Main","url":"http://cdn.example.invalid/"}])";
    srv.route("/api/cdn_list.json", answer(200, list, {{"Content-Type", "application/json"}}));
    // All three bases must lead to the same "/api/cdn_list.json" target, three requests in all.
    for (const char* suffix : {"/api", "/api/", "/api///"}) {
        auto r = fetch_cdn_list(srv.base_url() + suffix);
        ASSERT_TRUE(r.ok()) << suffix << ": " << r.error();
        EXPECT_EQ(*r, list) << suffix;
    }
    for (auto& rq : srv.requests()) EXPECT_EQ(rq.target, "/api/cdn_list.json");
    EXPECT_EQ(srv.request_count("/api/cdn_list.json"), 3u);
}

TEST(CdnList, AnyStatusBodyIsTheReply) {
    HttpServer srv;
    const std::string page = "<html><body><h1>404</h1>Nothing here</body></html>";
    srv.route("/gone/cdn_list.json", answer(404, page, {{"Content-Type", "text/html"}}));
    srv.route("/broken/cdn_list.json", answer(500, ""));
    // A 404 page and an empty 500 body both come back as successful values: the status alone is
    // never an error.
    auto r = fetch_cdn_list(srv.base_url() + "/gone");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, page);
    auto empty = fetch_cdn_list(srv.base_url() + "/broken");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(*empty, "");
}

TEST(CdnList, BodyIsDecodedByItsCharset) {
    HttpServer srv;
    srv.route("/l1/cdn_list.json", answer(200, "[\"Caf\xE9\"]", {{"Content-Type", "application/json; charset=latin1"}}));
    srv.route("/bad/cdn_list.json", answer(200, "[\"\xFF\"]"));
    // The Latin-1 byte is re-encoded as two UTF-8 bytes; without a charset, the invalid byte FF
    // becomes the replacement character.
    EXPECT_EQ(fetch_cdn_list(srv.base_url() + "/l1").value(), "[\"Caf\xC3\xA9\"]");
    EXPECT_EQ(fetch_cdn_list(srv.base_url() + "/bad").value(), "[\"\xEF\xBF\xBD\"]");
}

TEST(CdnList, NoResponseCarriesThePrefix) {
    for (const std::string& api : {std::string(""), std::string("///"), std::string("not a url"),
                                  std::string("ftp://127.0.0.1/api"), std::string("http://127.0.0.1:1/api")}) {
        // None of these can produce a response: an empty or scheme-less base, an unsupported
        // scheme, and a local port the test expects nothing to answer on.
        auto r = fetch_cdn_list(api);
        ASSERT_FALSE(r.ok()) << "'" << api << "' gave " << r.value();
        // rfind with a start position of 0 only matches at the start, so this checks the error
        // begins with the prefix.
        EXPECT_EQ(r.error().rfind(kFailurePrefix, 0), 0u) << r.error();
        EXPECT_GT(r.error().size(), kFailurePrefix.size()) << r.error();
    }
}

TEST(CdnList, BodyFailureIsTheClientDescriptionAlone) {
    HttpServer srv;
    Reply cut = answer(200, std::string(4096, '['));
    // The reply is cut short after it has started, so a response exists but its body cannot be
    // read in full; that error carries no list prefix.
    cut.cut_after = 10;
    srv.route("/cut/cdn_list.json", cut);
    auto r = fetch_cdn_list(srv.base_url() + "/cut");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find("Failed to fetch CDN list"), std::string::npos) << r.error();
}

TEST(CdnList, ListsAndRecordsAreReadOnlyUpToTheirBound) {
    HttpServer srv;
    // Declares far more than any list; the body is refused before it is read.
    Reply huge = answer(200, "[]", {{"Content-Length", "999999999999"}});
    huge.cut_after = 2;
    srv.route("/huge/cdn_list.json", huge);
    srv.route("/huge/Modding/GetModInfo", huge);
    // Both fetches refuse a body declared larger than http::kMaxRecordAnswerBytes, and each error
    // message states that bound.
    const std::string refusal = "response body is larger than " + std::to_string(http::kMaxRecordAnswerBytes) + " bytes";
    auto list = fetch_cdn_list(srv.base_url() + "/huge");
    ASSERT_FALSE(list.ok());
    EXPECT_NE(list.error().find(refusal), std::string::npos) << list.error();
    auto info = fetch_mod_info(srv.base_url() + "/huge");
    ASSERT_FALSE(info.ok());
    EXPECT_NE(info.error().find(refusal), std::string::npos) << info.error();
}
