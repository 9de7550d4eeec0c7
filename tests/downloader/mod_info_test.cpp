/*
 * Tests the mod info record and the mod list readers. parse_mod_info takes an object keyed in
 * either camelCase or snake_case, or a three-element array, and rejects the same field given twice
 * under either spelling and fields of the wrong type. to_json writes base_path, server_id and
 * features in that order, with null for an absent field. fetch_mod_info requests
 * "<address>/Modding/GetModInfo" from a local HttpServer and gives the record as JSON, or JSON
 * null when the request or parse fails, with an unreadable body the one error. parse_mod_list
 * reads entries under either key spelling and names the offending field in each error.
 */
#include "downloader/mod_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "downloader/mod_list.hpp"
#include "kit/http_server.hpp"
#include "kit/ports.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
using json = nlohmann::ordered_json;

namespace {

// Builds a Reply with a single Content-Type header, JSON unless a type is given.
Reply answer_with(unsigned status, std::string body, std::string type = "application/json") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = {{"Content-Type", std::move(type)}};
    return r;
}

}  // namespace

TEST(ModInfo, ReadsBothKeysOfEachFieldAndWritesTheThreeInOrder) {
    struct Case {
        const char* body;
        const char* reply;  // null: rejected
    };
    // features holds any JSON array kept as sent, including an inner object's key order. Unknown
    // keys are ignored, the array form must have exactly three elements, and whitespace around the
    // value is allowed while trailing content is not.
    const Case cases[] = {
        {R"({"basePath":"http://m/","serverID":"S1","features":[1,"two",{"z":0,"a":[true]},null]})",
         R"({"base_path":"http://m/","server_id":"S1","features":[1,"two",{"z":0,"a":[true]},null]})"},
        {R"({"server_id":"x","base_path":""})", R"({"base_path":"","server_id":"x","features":null})"},
        {R"({"other":{"deep":[1,2]},"more":5})", R"({"base_path":null,"server_id":null,"features":null})"},
        {R"({"basePath":null,"serverID":null,"features":null})", R"({"base_path":null,"server_id":null,"features":null})"},
        {R"(["p","s",[]])", R"({"base_path":"p","server_id":"s","features":[]})"},
        {R"([null,null,null])", R"({"base_path":null,"server_id":null,"features":null})"},
        {R"(  {"basePath":"p"}  )", R"({"base_path":"p","server_id":null,"features":null})"},
        {R"({"basePath":"a","base_path":"b"})", nullptr},
        {R"({"serverID":null,"server_id":"b"})", nullptr},
        {R"({"features":[],"features":[]})", nullptr},
        {R"({"server_id":5})", nullptr},
        {R"({"features":{}})", nullptr},
        {R"({"features":"x"})", nullptr},
        {R"(["p","s"])", nullptr},
        {R"(["p","s",[],1])", nullptr},
        {R"({"basePath":"p"} {})", nullptr},
        {R"("text")", nullptr},
        {"<html>oops</html>", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto info = parse_mod_info(c.body);
        if (!c.reply) {
            EXPECT_FALSE(info.ok()) << c.body;
            continue;
        }
        ASSERT_TRUE(info.ok()) << c.body << ": " << info.error();
        // ordered_json keeps insertion order, so dump() also checks the key order of the written
        // record.
        EXPECT_EQ(to_json(*info).dump(), c.reply) << c.body;
    }
}

TEST(ModInfo, FetchAnswersTheRecordOrNullAndFailsOnlyOnAnUnreadableBody) {
    HttpServer server;
    server.route("/ok/Modding/GetModInfo", answer_with(200, R"({"basePath":"http://mods","serverID":"S"})"));
    server.route("/err-valid/Modding/GetModInfo", answer_with(500, R"({"serverID":"S"})"));
    server.route("/err-html/Modding/GetModInfo", answer_with(500, "<html>down</html>", "text/html"));
    server.route("/dup/Modding/GetModInfo", answer_with(200, R"({"basePath":"a","base_path":"a"})"));
    server.route("/latin/Modding/GetModInfo",
                 answer_with(200, "{\"serverID\":\"caf\xE9\"}", "application/json; charset=iso-8859-1"));
    // cut_after ends the body after 5 bytes, so reading it fails; this is the one case where
    // fetch_mod_info returns an error instead of null.
    Reply cut = answer_with(200, R"({"serverID":"S","features":[1,2,3]})");
    cut.cut_after = 5;
    server.route("/cut/Modding/GetModInfo", cut);
    const std::string base = server.base_url();

    struct Case {
        std::string ip;
        std::string reply;
    };
    // A 500 with a readable JSON body still gives a record, so the status code is not what
    // decides. An HTML body, a duplicate key, a 404, a refused connection and a malformed address
    // all give null. The latin case shows the body is converted by the declared charset into
    // UTF-8.
    const Case cases[] = {
        {base + "/ok", R"({"base_path":"http://mods","server_id":"S","features":null})"},
        {base + "/err-valid", R"({"base_path":null,"server_id":"S","features":null})"},
        {base + "/err-html", "null"},
        {base + "/dup", "null"},
        {base + "/latin", R"({"base_path":null,"server_id":"café","features":null})"},
        {base + "/missing", "null"},  // 404
        {"http://127.0.0.1:" + std::to_string(closed_port()), "null"},
        {"not a url", "null"},
    };
    for (const auto& c : cases) {
        auto r = fetch_mod_info(c.ip);
        ASSERT_TRUE(r.ok()) << c.ip << ": " << r.error();
        EXPECT_EQ(r->dump(), c.reply) << c.ip;
    }

    auto broken = fetch_mod_info(base + "/cut");
    ASSERT_FALSE(broken.ok());
    EXPECT_FALSE(broken.error().empty());
    // The error text from the broken read is not prefixed with the request path.
    EXPECT_EQ(broken.error().find("Modding"), std::string::npos) << "no prefix: " << broken.error();

    // The address is used as given: a trailing slash doubles the one before "Modding".
    (void)fetch_mod_info(base + "/ok/");
    EXPECT_EQ(server.request_count("/ok//Modding/GetModInfo"), 1u);
    // Every request to the /ok routes, including the doubled-slash one, carries a User-Agent
    // header.
    for (const auto& rq : server.requests()) {
        if (rq.target.find("/ok") == 0) {
            EXPECT_NE(std::find_if(rq.headers.begin(), rq.headers.end(),
                                   [](auto& h) { return h.first == "User-Agent"; }),
                      rq.headers.end());
        }
    }
}

TEST(ModList, ReadsEntriesUnderEitherKeyAndNamesTheFieldOfEachError) {
    struct Case {
        const char* body;
        const char* error;  // null: accepted
        std::size_t entries = 0;
    };
    // A list is an object or a two-element array of built_at then entries; an entry is an object
    // keyed name/Name and checksum/Checksum, or a two-element array. Both spellings of one field
    // count as a duplicate, and each error text names the field, type or length at fault.
    const Case cases[] = {
        {R"({"built_at":"2024","entries":[{"name":"a.dll","checksum":"AB"},{"Name":"b","Checksum":"cd","x":[1]}]})",
         nullptr, 2},
        {R"({"entries":[["c.dll","ef"],[null,null]]})", nullptr, 2},
        {R"([null,[{"name":"a"}]])", nullptr, 1},
        {R"({})", nullptr, 0},
        {R"({"entries":null,"built_at":null})", nullptr, 0},
        {R"({"entries":[{"name":"a","Name":"b"}]})", "duplicate field `name`"},
        {R"({"entries":[{"Name":"a","Name":"b"}]})", "duplicate field `name`"},
        {R"({"entries":[{"checksum":"a","Checksum":"b"}]})", "duplicate field `checksum`"},
        {R"({"entries":[],"entries":[]})", "duplicate field `entries`"},
        {R"({"built_at":1,"built_at":2})", "duplicate field `built_at`"},
        {R"({"built_at":5})", "invalid type: integer `5`, expected a string"},
        {R"({"entries":{}})", "invalid type: map, expected a sequence"},
        {R"({"entries":["x"]})", "invalid type: string \"x\", expected struct ModListEntry"},
        {R"({"entries":[{"name":7}]})", "invalid type: integer `7`, expected a string"},
        {R"({"entries":[["a"]]})", "invalid length 1, expected struct ModListEntry with 2 elements"},
        {R"(["x"])", "invalid length 1, expected struct ModList with 2 elements"},
        {R"([null,[],3])", "invalid length 3"},
        {R"(42)", "invalid type: integer `42`, expected struct ModList"},
        {R"({"entries":[]} x)", "parse error"},
        {"<html>", "parse error"},
    };
    for (const auto& c : cases) {
        auto list = parse_mod_list(c.body);
        if (!c.error) {
            ASSERT_TRUE(list.ok()) << c.body << ": " << list.error();
            // entries is optional; an absent or null list counts as zero entries.
            EXPECT_EQ(list->entries ? list->entries->size() : 0u, c.entries) << c.body;
            continue;
        }
        ASSERT_FALSE(list.ok()) << c.body;
        EXPECT_NE(list.error().find(c.error), std::string::npos) << c.body << ": " << list.error();
    }
    // Fields are read from either spelling, and an entry without a name leaves name unset rather
    // than empty.
    auto list = parse_mod_list(R"({"entries":[{"Name":"dir/b.asi","Checksum":"CD"},{"checksum":"ef"}]})");
    ASSERT_TRUE(list.ok());
    EXPECT_EQ((*list->entries)[0].name, "dir/b.asi");
    EXPECT_EQ((*list->entries)[0].checksum, "CD");
    EXPECT_FALSE((*list->entries)[1].name);
}
