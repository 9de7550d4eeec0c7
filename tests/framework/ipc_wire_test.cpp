// The text of page calls, replies and events.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "framework/event_registry.hpp"
#include "framework/ipc_wire.hpp"
#include "framework/token.hpp"

namespace sorvel::fw {
namespace {

using nlohmann::json;

// 32 lowercase hex digits, the form make_ipc_token produces.
const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(IpcWire, RequestsWithoutTheRightTokenAreRefused) {
    const std::string refused(kCallRefused);
    // Each entry gets the same refusal text, whatever the fault: not JSON, not an object, no
    // token, an empty token, a token that differs only in its last digit, one digit too long, in
    // upper case, or not a string. So token comparison is exact and case-sensitive.
    const char* bad[] = {
        "",
        "not json",
        "[1,2]",
        R"("just text")",
        R"({"cmd":"get_hwid_info","args":{}})",
        R"({"token":"","cmd":"get_hwid_info"})",
        R"({"token":"0123456789abcdef0123456789abcdee","cmd":"get_hwid_info"})",
        R"({"token":"0123456789abcdef0123456789abcdef0","cmd":"get_hwid_info"})",
        R"({"token":"0123456789ABCDEF0123456789ABCDEF","cmd":"get_hwid_info"})",
        R"({"token":12345,"cmd":"get_hwid_info"})",
    };
    for (const char* text : bad) {
        auto r = decode_request(text, kToken);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), refused) << text;
    }
    // An empty expected token matches nothing.
    EXPECT_FALSE(decode_request(R"({"token":"","cmd":"x"})", "").ok());
}

TEST(IpcWire, RequestsWithTheToken) {
    // Object args come back unchanged as a JSON value.
    auto r = decode_request(R"({"token":")" + kToken + R"(","cmd":"check_dxvk","args":{"gamePath":"/g"}})", kToken);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->cmd, "check_dxvk");
    EXPECT_EQ(r->args, json({{"gamePath", "/g"}}));

    // Missing, null, array and string args all become an empty object.
    for (const char* args : {"", R"(,"args":null)", R"(,"args":[1])", R"(,"args":"x")"}) {
        auto m = decode_request(R"({"token":")" + kToken + R"(","cmd":"show_window")" + args + "}", kToken);
        ASSERT_TRUE(m.ok()) << args;
        EXPECT_EQ(m->args, json::object()) << args;
    }
    // A numeric, null or missing cmd gets its own error instead of the token refusal, because the
    // token here is right.
    for (const char* cmd : {R"(,"cmd":5)", R"(,"cmd":null)", ""}) {
        auto m = decode_request(R"({"token":")" + kToken + "\"" + cmd + "}", kToken);
        ASSERT_FALSE(m.ok()) << cmd;
        EXPECT_EQ(m.error(), "invalid IPC message: `cmd` must be a text");
    }
    // An empty name goes on to the table, which knows no such command.
    auto empty = decode_request(R"({"token":")" + kToken + R"(","cmd":""})", kToken);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->cmd, "");
}

TEST(IpcWire, RepliesAndEvents) {
    EXPECT_EQ(json::parse(encode_reply(true, R"({"a":1})")), json({{"ok", {{"a", 1}}}}));
    EXPECT_EQ(json::parse(encode_reply(true, "null")), json({{"ok", nullptr}}));
    EXPECT_EQ(json::parse(encode_reply(false, "Command nope not found")), json({{"err", "Command nope not found"}}));
    // An error text with invalid UTF-8 still gives valid JSON.
    auto bad = json::parse(encode_reply(false, std::string("bad \xff byte")));
    EXPECT_EQ(bad["err"], "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(json::parse(encode_event("download-progress", 4, R"({"status":"downloading"})")),
              json({{"event", "download-progress"}, {"id", 4}, {"payload", {{"status", "downloading"}}}}));
}

TEST(IpcWire, TokensAreRandom128BitHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        // 32 hex digits carry 128 bits. All 32 tokens drawn must differ, so a repeat fails the
        // test.
        auto t = make_ipc_token();
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_EQ(t->size(), 32u);
        EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*t);
    }
    EXPECT_EQ(seen.size(), 32u);
}

TEST(EventRegistry, ListenUnlistenAndReload) {
    // Listen returns an id. Listeners of one event stay in the order they were added, and unlisten
    // needs the event and the id together.
    EventRegistry r;
    auto a = r.listen("game-running", 10);
    auto b = r.listen("game-running", 11);
    auto c = r.listen("game-exited", 12);
    EXPECT_NE(a, b);
    ASSERT_EQ(r.listeners("game-running").size(), 2u);
    EXPECT_EQ(r.listeners("game-running")[1].handler, 11);
    EXPECT_FALSE(r.unlisten("game-exited", a));  // the id belongs to another event
    EXPECT_TRUE(r.unlisten("game-running", a));
    EXPECT_FALSE(r.unlisten("game-running", a));
    EXPECT_EQ(r.listeners("game-running").size(), 1u);
    r.clear();
    EXPECT_EQ(r.size(), 0u);
    // Ids keep counting after a reload, so a stale id never names a new listener.
    auto d = r.listen("game-exited", 12);
    EXPECT_GT(d, c);
    EXPECT_FALSE(r.unlisten("game-exited", c));
}

TEST(EventRegistry, Names) {
    // Letters, digits, '-', '/', ':' and '_' pass here; empty names, spaces, dots, non-ASCII
    // letters and quotes fail.
    for (const char* ok : {"download-progress", "a/b:c_d", "X9"}) EXPECT_TRUE(valid_event_name(ok)) << ok;
    for (const char* bad : {"", "bad name", "a.b", "ü", "a\"b"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace sorvel::fw
