#include "lib/command_dispatcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <stdexcept>

#include "commands/hwid.hpp"
#include "common/text.hpp"
#include "lib/command_table.hpp"

using namespace sorvel;
using nlohmann::json;

namespace {

class FakeReply : public ReplyChannel {
public:
    void resolve(std::string reply_json) override { record(true, std::move(reply_json)); }
    void reject(std::string error_text) override { record(false, std::move(error_text)); }

    // Waits for the first reply; a call that never replies fails the test
    // instead of hanging it.
    bool wait_for_reply() {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return count_ > 0; });
    }
    int count() {
        std::lock_guard lk(m_);
        return count_;
    }
    bool ok() {
        std::lock_guard lk(m_);
        return ok_;
    }
    std::string text() {
        std::lock_guard lk(m_);
        return text_;
    }

private:
    void record(bool ok, std::string text) {
        {
            std::lock_guard lk(m_);
            if (count_++ == 0) ok_ = ok, text_ = std::move(text);
        }
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
    bool ok_ = false;
    std::string text_;
};

class FakeWindow : public WindowHandle {
public:
    Status show_result;
    bool throw_on_show = false;
    int shows = 0;
    bool visible = false;

    std::string label() const override { return "main"; }
    bool has_webview() const override { return true; }
    Status show() override {
        ++shows;
        if (throw_on_show) throw std::runtime_error("window layer broke");
        if (show_result) visible = true;
        return show_result;
    }
    Status minimize() override { return {}; }
    Status unminimize() override { return {}; }
    Status set_focus() override { return {}; }
    Status close() override { return {}; }
    Status set_background_color(Rgba) override { return {}; }
    Status set_webview_background_color(Rgba) override { return {}; }
    Status set_icon_rgba(const uint8_t*, uint32_t, uint32_t) override { return {}; }
    Result<std::optional<Monitor>> current_monitor() override { return std::optional<Monitor>(); }
    Status set_size_logical(double, double) override { return {}; }
};

class FakeApp : public AppHandle {
public:
    std::shared_ptr<FakeWindow> main;
    void emit(std::string_view, std::string) override {}
    std::shared_ptr<WindowHandle> window(std::string_view label) override {
        return label == "main" ? main : nullptr;
    }
    [[noreturn]] void exit(int) override { std::abort(); }
};

struct Outcome {
    bool handled = false;
    int replies = 0;
    bool ok = false;
    std::string text;
};

Outcome call(const std::string& name, json args, std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>()) {
    auto reply = std::make_shared<FakeReply>();
    CommandCall c{name, std::move(args), reply, app};
    Outcome o;
    o.handled = command_dispatcher(c);
    if (!o.handled) {
        o.replies = reply->count();
        return o;
    }
    EXPECT_TRUE(reply->wait_for_reply()) << name << " never replied";
    o.replies = reply->count();
    o.ok = reply->ok();
    o.text = reply->text();
    return o;
}

// The wire contract with the page: name, mode and argument keys in order.
struct Expected {
    const char* name;
    CommandMode mode;
    std::vector<std::pair<const char*, ArgKind>> keys;
};
constexpr auto S = CommandMode::sync;
constexpr auto A = CommandMode::async;
constexpr auto W = CommandMode::window;
constexpr auto T = ArgKind::text;
constexpr auto OT = ArgKind::optional_text;
constexpr auto B = ArgKind::boolean;
constexpr auto TL = ArgKind::text_list;
constexpr auto GS = ArgKind::game_settings;

const std::vector<Expected>& expected_table() {
    static const std::vector<Expected> t = {
        {"add_defender_exclusions", S, {{"gamePath", T}, {"which", T}}},
        {"add_firewall_rules", S, {{"gamePath", T}, {"which", T}}},
        {"check_defender_api", S, {}},
        {"check_defender_exclusions", S, {{"gamePath", T}}},
        {"check_dxvk", S, {{"gamePath", T}}},
        {"check_file_exists", S, {{"path", T}}},
        {"check_firewall_api", S, {}},
        {"check_firewall_rules", S, {}},
        {"check_folder_permissions", S, {{"gamePath", T}}},
        {"check_for_updates", A, {}},
        {"check_process_running", S, {{"processName", T}}},
        {"clean_mods", S, {{"gamePath", T}}},
        {"discord_rpc_init", S, {}},
        {"discord_rpc_reconnect", S, {{"appId", OT}}},
        {"discord_rpc_stop", S, {}},
        {"discord_rpc_update", S,
         {{"state", OT}, {"details", OT}, {"largeImage", OT}, {"largeText", OT}, {"smallImage", OT},
          {"smallText", OT}, {"button1Label", OT}, {"button1Url", OT}, {"button2Label", OT}, {"button2Url", OT}}},
        {"download_game", A, {{"cdnUrl", T}, {"gamePath", T}}},
        {"download_ruzevu_modules", A, {{"gamePath", T}, {"ruzevuCdn", T}}},
        {"download_mods", A, {{"basePath", T}, {"serverId", T}, {"gamePath", T}}},
        {"download_update", A, {{"exeName", T}}},
        {"fetch_cdn_list", A, {{"apiUrl", T}}},
        {"fetch_mod_info", A, {{"serverIp", T}}},
        {"fetch_server_list", A, {{"apiUrl", T}}},
        {"fetch_url", A, {{"url", T}, {"method", OT}, {"body", OT}, {"contentType", OT}}},
        {"fix_folder_permissions", S, {{"gamePath", T}}},
        {"game_exit_handled", A, {}},
        {"get_game_language", S, {}},
        {"get_game_settings", S, {}},
        {"get_hwid_info", S, {}},
        {"get_system_info", S, {}},
        {"get_wine_version", S, {}},
        {"grant_folder_permissions", S, {{"path", T}}},
        {"hash_file_md5", S, {{"path", T}}},
        {"hash_string_md5", S, {{"input", T}}},
        {"install_dxvk", A, {{"gamePath", T}}},
        {"install_update", A, {{"installerPath", T}}},
        {"launch_game", A,
         {{"gamePath", T}, {"serverId", T}, {"serverName", T}, {"serverIp", T}, {"loginToken", T}, {"userId", T},
          {"discordAppId", OT}, {"closeOnExit", B}, {"disableProxy", B}}},
        {"list_game_files", S, {{"directory", T}}},
        {"pick_directory", A, {}},
        {"ping_server", A, {{"serverIp", T}}},
        {"read_server_password", A, {{"serverId", T}}},
        {"read_settings_file", S, {{"path", T}}},
        {"remove_defender_exclusions", S, {{"gamePath", T}, {"which", T}}},
        {"remove_dxvk", S, {{"gamePath", T}}},
        {"remove_firewall_rules", S, {{"which", T}}},
        {"remove_server_mods", S, {{"gamePath", T}}},
        {"repair_game_files", A, {{"cdnUrl", T}, {"gamePath", T}, {"corruptedFiles", TL}}},
        {"set_game_language", S, {{"language", T}}},
        {"set_game_settings", S, {{"settings", GS}}},
        {"show_window", W, {}},
        {"store_server_password", A, {{"serverId", T}, {"password", T}}},
        {"test_xml_access", S, {}},
        {"verify_game_files", A, {{"cdnUrl", T}, {"gamePath", T}}},
        {"write_settings_file", S, {{"path", T}, {"content", T}}},
    };
    return t;
}

const std::set<std::string> kBuilt = {"get_hwid_info", "get_system_info", "check_process_running",
                                      "get_wine_version", "show_window", "pick_directory",
                                      "fetch_cdn_list", "download_game", "verify_game_files",
                                      "repair_game_files", "store_server_password", "read_server_password",
                                      // launcher services and host integration
                                      "fetch_url", "fetch_server_list", "ping_server", "check_for_updates",
                                      "download_update", "install_update", "get_game_settings", "set_game_settings",
                                      "test_xml_access", "get_game_language", "set_game_language",
                                      "check_firewall_api", "check_firewall_rules", "add_firewall_rules",
                                      "remove_firewall_rules", "check_defender_api", "check_defender_exclusions",
                                      "add_defender_exclusions", "remove_defender_exclusions",
                                      "check_folder_permissions", "grant_folder_permissions",
                                      "fix_folder_permissions", "check_dxvk", "install_dxvk", "remove_dxvk",
                                      // mods, modules, file utilities
                                      "fetch_mod_info", "clean_mods", "download_mods", "download_ruzevu_modules",
                                      "check_file_exists", "list_game_files", "hash_file_md5", "hash_string_md5",
                                      "read_settings_file", "write_settings_file", "remove_server_mods",
                                      // launch and presence
                                      "launch_game", "game_exit_handled", "discord_rpc_init", "discord_rpc_reconnect",
                                      "discord_rpc_update", "discord_rpc_stop"};

json valid_value(ArgKind kind) {
    switch (kind) {
        case ArgKind::text: return "x";
        case ArgKind::optional_text: return "x";
        case ArgKind::boolean: return false;
        case ArgKind::text_list: return json::array({"a"});
        case ArgKind::game_settings: {
            json s = json::object();
            for (const auto& f : game_settings_fields())
                s[std::string(f.key)] = std::holds_alternative<bool GameSettings::*>(f.member) ? json(false) : json(1);
            return s;
        }
    }
    return nullptr;
}

}  // namespace

TEST(CommandTable, MatchesTheWireContract) {
    const auto& want = expected_table();
    // The 51 commands of the page, game_exit_handled and the two saved-password commands of our own.
    ASSERT_EQ(want.size(), 54u);
    EXPECT_EQ(command_table().size(), 54u);
    int sync = 0, async = 0;
    for (const auto& e : want) {
        SCOPED_TRACE(e.name);
        const CommandRow* row = find_command(e.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name, e.name);
        EXPECT_EQ(row->mode, e.mode);
        ASSERT_EQ(row->keys.size(), e.keys.size());
        for (size_t i = 0; i < e.keys.size(); ++i) {
            EXPECT_EQ(row->keys[i].key, e.keys[i].first);
            EXPECT_EQ(row->keys[i].kind, e.keys[i].second);
        }
        (is_sync(e.mode) ? sync : async)++;
    }
    EXPECT_EQ(sync, 35);
    EXPECT_EQ(async, 19);
}

TEST(CommandDispatcher, NamesOutsideTheTableAreNotHandledAndGetNoReply) {
    for (std::string name : std::vector<std::string>{"Show_window", "SHOW_WINDOW", "show_window ", " show_window", "show_windo",
                             "show_windows", "", "Get_hwid_info", "pick_Directory", "show_window\n",
                             std::string("show_window\0", 12), "unknown_command"}) {
        SCOPED_TRACE(name);
        auto o = call(name, json::object());
        EXPECT_FALSE(o.handled);
        EXPECT_EQ(o.replies, 0);
    }
}

TEST(CommandDispatcher, EveryCommandNotYetBuiltSaysSoAfterDecoding) {
    for (const auto& e : expected_table()) {
        if (kBuilt.count(e.name)) continue;
        SCOPED_TRACE(e.name);
        json args = json::object();
        for (const auto& [key, kind] : e.keys) args[key] = valid_value(kind);
        auto o = call(e.name, args);
        EXPECT_TRUE(o.handled);
        EXPECT_EQ(o.replies, 1);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.text, std::string(e.name) + " is not available yet");
    }
}

TEST(CommandDispatcher, DecodingErrors) {
    json settings_without_rain = valid_value(GS);
    settings_without_rain.erase("rain");
    json settings_too_wide = valid_value(GS);
    settings_too_wide["screen_width"] = 3000000000LL;
    json short_array = json::array();
    for (const auto& f : game_settings_fields()) short_array.push_back(valid_value(GS)[std::string(f.key)]);
    short_array.erase(short_array.size() - 1);

    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    std::vector<Case> cases = {
        {"check_dxvk", json::object(),
         "invalid args `gamePath` for command `check_dxvk`: command check_dxvk missing required key gamePath"},
        // Only the first failing key is reported.
        {"write_settings_file", {{"content", 5}},
         "invalid args `path` for command `write_settings_file`: command write_settings_file missing required key path"},
        {"write_settings_file", {{"path", "a"}, {"content", 5}},
         "invalid args `content` for command `write_settings_file`: invalid type: integer `5`, expected a string"},
        {"check_file_exists", {{"path", nullptr}},
         "invalid args `path` for command `check_file_exists`: invalid type: null, expected a string"},
        {"check_file_exists", {{"path", json::array({"a"})}},
         "invalid args `path` for command `check_file_exists`: invalid type: sequence, expected a string"},
        {"check_file_exists", {{"path", {{"a", 1}}}},
         "invalid args `path` for command `check_file_exists`: invalid type: map, expected a string"},
        {"hash_string_md5", {{"input", 1.5}},
         "invalid args `input` for command `hash_string_md5`: invalid type: floating point `1.5`, expected a string"},
        {"hash_string_md5", {{"input", -3}},
         "invalid args `input` for command `hash_string_md5`: invalid type: integer `-3`, expected a string"},
        {"hash_string_md5", {{"input", true}},
         "invalid args `input` for command `hash_string_md5`: invalid type: boolean `true`, expected a string"},
        {"check_process_running", {{"ProcessName", "nfsw.exe"}},
         "invalid args `processName` for command `check_process_running`: command check_process_running missing "
         "required key processName"},
        {"launch_game",
         {{"gamePath", "/g"}, {"serverId", "s"}, {"serverName", "n"}, {"serverIp", "i"}, {"loginToken", "t"},
          {"userId", "u"}, {"closeOnExit", "true"}, {"disableProxy", false}},
         "invalid args `closeOnExit` for command `launch_game`: invalid type: string \"true\", expected a boolean"},
        {"launch_game",
         {{"gamePath", "/g"}, {"serverId", "s"}, {"serverName", "n"}, {"serverIp", "i"}, {"loginToken", "t"},
          {"userId", "u"}, {"discordAppId", 123}, {"closeOnExit", true}, {"disableProxy", false}},
         "invalid args `discordAppId` for command `launch_game`: invalid type: integer `123`, expected a string"},
        {"launch_game",
         {{"gamePath", "/g"}, {"serverId", "s"}, {"serverName", "n"}, {"serverIp", "i"}, {"loginToken", "t"},
          {"userId", "u"}, {"closeOnExit", true}},
         "invalid args `disableProxy` for command `launch_game`: command launch_game missing required key "
         "disableProxy"},
        {"fetch_url", {{"url", "http://x"}, {"method", false}},
         "invalid args `method` for command `fetch_url`: invalid type: boolean `false`, expected a string"},
        {"repair_game_files", {{"cdnUrl", "c"}, {"gamePath", "g"}, {"corruptedFiles", json::object()}},
         "invalid args `corruptedFiles` for command `repair_game_files`: invalid type: map, expected a sequence"},
        {"repair_game_files", {{"cdnUrl", "c"}, {"gamePath", "g"}, {"corruptedFiles", "a.dll"}},
         "invalid args `corruptedFiles` for command `repair_game_files`: invalid type: string \"a.dll\", expected "
         "a sequence"},
        {"repair_game_files", {{"cdnUrl", "c"}, {"gamePath", "g"}, {"corruptedFiles", json::array({"a", 3})}},
         "invalid args `corruptedFiles` for command `repair_game_files`: invalid type: integer `3`, expected a "
         "string"},
        {"repair_game_files", {{"cdnUrl", "c"}, {"gamePath", "g"}, {"corruptedFiles", nullptr}},
         "invalid args `corruptedFiles` for command `repair_game_files`: invalid type: null, expected a sequence"},
        {"set_game_settings", json::object(),
         "invalid args `settings` for command `set_game_settings`: command set_game_settings missing required key "
         "settings"},
        {"set_game_settings", {{"settings", "x"}},
         "invalid args `settings` for command `set_game_settings`: invalid type: string \"x\", expected struct "
         "GameSettings"},
        {"set_game_settings", {{"settings", settings_without_rain}},
         "invalid args `settings` for command `set_game_settings`: missing field `rain`"},
        {"set_game_settings", {{"settings", settings_too_wide}},
         "invalid args `settings` for command `set_game_settings`: invalid value: integer `3000000000`, expected "
         "i32"},
        {"set_game_settings", {{"settings", short_array}},
         "invalid args `settings` for command `set_game_settings`: invalid length 34, expected struct GameSettings "
         "with 35 elements"},
        // Async commands decode inside their task and reply from there.
        {"store_server_password", {{"serverId", "s1"}},
         "invalid args `password` for command `store_server_password`: command store_server_password missing "
         "required key password"},
        {"store_server_password", {{"serverId", "s1"}, {"password", json::array({"x"})}},
         "invalid args `password` for command `store_server_password`: invalid type: sequence, expected a string"},
        {"read_server_password", {{"serverId", nullptr}},
         "invalid args `serverId` for command `read_server_password`: invalid type: null, expected a string"},
        {"download_game", {{"cdnUrl", "http://cdn"}},
         "invalid args `gamePath` for command `download_game`: command download_game missing required key gamePath"},
        {"fetch_url", {{"url", 7}},
         "invalid args `url` for command `fetch_url`: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto o = call(c.command, c.args);
        EXPECT_TRUE(o.handled);
        EXPECT_EQ(o.replies, 1);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.text, c.error);
    }
}

TEST(CommandDispatcher, OptionalTextsMayBeMissingOrNull) {
    // Decoding passes, so the command answers for itself.
    struct Case {
        const char* command;
        json args;
        std::string answer;
    };
    std::vector<Case> cases = {
        {"discord_rpc_update", json::object(), "Discord RPC not initialized"},
        {"discord_rpc_update", {{"state", nullptr}, {"details", ""}}, "Discord RPC not initialized"},
        {"launch_game",
         {{"gamePath", "/g"}, {"serverId", "s"}, {"serverName", "n"}, {"serverIp", "i"}, {"loginToken", "t"},
          {"userId", "u"}, {"closeOnExit", true}, {"disableProxy", false}},
         "Game executable not found: /g/nfsw.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto o = call(c.command, c.args);
        EXPECT_EQ(o.text, c.answer);
    }
}

TEST(CommandDispatcher, ArgumentsThatAreNotAnObjectCountAsNoKeys) {
    for (json args : {json(nullptr), json::array({"x"}), json("gamePath"), json(3)}) {
        SCOPED_TRACE(args.dump());
        auto o = call("check_dxvk", args);
        EXPECT_EQ(o.text,
                  "invalid args `gamePath` for command `check_dxvk`: command check_dxvk missing required key gamePath");
        auto p = call("pick_directory", args);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.text, "null");
    }
}

TEST(CommandDispatcher, PickDirectoryRepliesNull) {
    for (json args : {json::object(), json{{"title", "x"}, {"defaultPath", 5}}}) {
        auto o = call("pick_directory", args);
        EXPECT_TRUE(o.handled);
        EXPECT_EQ(o.replies, 1);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.text, "null");
    }
}

TEST(CommandDispatcher, ExtraKeysAreIgnored) {
    auto o = call("get_hwid_info", {{"anything", 1}});
    EXPECT_TRUE(o.ok);
}

TEST(CommandDispatcher, ShowWindow) {
    // No window "main": nothing to show, still a success.
    auto app = std::make_shared<FakeApp>();
    auto o = call("show_window", json::object(), app);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "null");

    app->main = std::make_shared<FakeWindow>();
    o = call("show_window", json::object(), app);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "null");
    EXPECT_TRUE(app->main->visible);
    o = call("show_window", json::object(), app);  // already visible
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(app->main->visible);
    EXPECT_EQ(app->main->shows, 2);

    app->main->show_result = Err("the window is gone");
    o = call("show_window", json::object(), app);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "the window is gone");
}

TEST(CommandDispatcher, AThrowingOperationGivesExactlyOneErrorReply) {
    auto app = std::make_shared<FakeApp>();
    app->main = std::make_shared<FakeWindow>();
    app->main->throw_on_show = true;
    auto o = call("show_window", json::object(), app);
    EXPECT_EQ(o.replies, 1);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "show_window failed unexpectedly: window layer broke");

    // The same inside a task, and for a handler that misreads its arguments.
    for (CommandMode mode : {CommandMode::sync, CommandMode::async}) {
        CommandRow thrower{"thrower", mode, {}, [](const Args&, CommandContext&) -> Result<nlohmann::ordered_json> {
                               throw std::runtime_error("boom");
                           }};
        CommandRow misreader{"misreader", mode, {{"a", ArgKind::text}},
                             [](const Args& a, CommandContext&) -> Result<nlohmann::ordered_json> {
                                 return nlohmann::ordered_json(a.boolean("a"));
                             }};
        for (const CommandRow* row : {&thrower, &misreader}) {
            auto reply = std::make_shared<FakeReply>();
            CommandCall c{"ignored", json{{"a", "x"}}, reply, app};
            dispatch_command(*row, c);
            ASSERT_TRUE(reply->wait_for_reply());
            EXPECT_EQ(reply->count(), 1);
            EXPECT_FALSE(reply->ok());
            EXPECT_EQ(reply->text().rfind(std::string(row->name) + " failed unexpectedly: ", 0), 0u) << reply->text();
        }
    }
}

TEST(CommandDispatcher, RepliesWithInvalidUtf8AreRepairedNotDropped) {
    CommandRow row{"bytes", CommandMode::sync, {}, [](const Args&, CommandContext&) -> Result<nlohmann::ordered_json> {
                       return nlohmann::ordered_json("ab\xff" "c");
                   }};
    auto reply = std::make_shared<FakeReply>();
    CommandCall c{"bytes", json::object(), reply, nullptr};
    dispatch_command(row, c);
    ASSERT_TRUE(reply->wait_for_reply());
    EXPECT_EQ(reply->count(), 1);
    EXPECT_TRUE(reply->ok());
    EXPECT_EQ(reply->text(), "\"ab\xEF\xBF\xBD" "c\"");
}

TEST(CommandDispatcher, AsyncCommandsRunOffTheCallingThread) {
    std::mutex m;
    std::thread::id ran_on;
    CommandRow row{"where", CommandMode::async, {}, [&](const Args&, CommandContext&) -> Result<nlohmann::ordered_json> {
                       std::lock_guard lk(m);
                       ran_on = std::this_thread::get_id();
                       return nlohmann::ordered_json(1);
                   }};
    auto reply = std::make_shared<FakeReply>();
    CommandCall c{"where", json::object(), reply, nullptr};
    dispatch_command(row, c);
    ASSERT_TRUE(reply->wait_for_reply());
    EXPECT_EQ(reply->text(), "1");
    std::lock_guard lk(m);
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(CommandDispatcher, SyncCommandsRunOneAtATimeInCallOrderOffTheCallingThread) {
    // A slow sync command must not hold the caller (the window's thread):
    // the calls return at once, the commands run one after the other in
    // call order, and so do their replies. A window command queued behind
    // them keeps its place; with nothing queued it runs on the caller.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> order;
    int running = 0, peak = 0;
    std::set<std::thread::id> threads;
    auto body = [&](std::string name, bool hold) {
        return [&, name, hold](const Args&, CommandContext&) -> Result<nlohmann::ordered_json> {
            std::unique_lock lk(m);
            peak = std::max(peak, ++running);
            threads.insert(std::this_thread::get_id());
            if (hold) cv.wait(lk, [&] { return release; });
            order.push_back(name);
            --running;
            return nlohmann::ordered_json(name);
        };
    };
    CommandRow slow{"slow", CommandMode::sync, {}, body("slow", true)};
    CommandRow quick{"quick", CommandMode::sync, {}, body("quick", false)};
    CommandRow window{"window", CommandMode::window, {}, body("window", false)};

    std::vector<std::shared_ptr<FakeReply>> replies;
    auto start = [&](const CommandRow& row) {
        replies.push_back(std::make_shared<FakeReply>());
        CommandCall c{std::string(row.name), json::object(), replies.back(), nullptr};
        dispatch_command(row, c);
    };
    start(slow);
    start(quick);
    start(window);
    start(quick);
    {
        std::lock_guard lk(m);
        EXPECT_TRUE(order.empty()) << "a call waited for its command";
        release = true;
    }
    cv.notify_all();
    for (auto& r : replies) ASSERT_TRUE(r->wait_for_reply());
    {
        std::lock_guard lk(m);
        EXPECT_EQ(order, (std::vector<std::string>{"slow", "quick", "window", "quick"}));
        EXPECT_EQ(peak, 1);
        EXPECT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    }

    // Nothing queued now: the window command runs here, before the call
    // returns. The thread sends its last reply just before it counts itself
    // idle, so a call in that moment is still queued: try again until then.
    bool ran_here = false;
    for (int attempt = 0; attempt < 200 && !ran_here; ++attempt) {
        {
            std::lock_guard lk(m);
            threads.clear();
        }
        auto again = std::make_shared<FakeReply>();
        CommandCall c{"window", json::object(), again, nullptr};
        dispatch_command(window, c);
        {
            std::lock_guard lk(m);
            ran_here = again->count() == 1 && threads.count(std::this_thread::get_id()) == 1;
        }
        if (!ran_here) {
            ASSERT_TRUE(again->wait_for_reply());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(ran_here) << "a window command was queued with nothing ahead of it";
}

TEST(CommandDispatcher, PresenceCommandsKeepTheirOrderWithoutHoldingTheOthers) {
    // A presence command waiting on Discord holds neither the window
    // commands nor the other sync commands; the next presence command waits.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> order;
    auto body = [&](std::string name, bool hold) {
        return [&, name, hold](const Args&, CommandContext&) -> Result<nlohmann::ordered_json> {
            std::unique_lock lk(m);
            if (hold) cv.wait(lk, [&] { return release; });
            order.push_back(name);
            return nlohmann::ordered_json(name);
        };
    };
    CommandRow init{"discord_rpc_init", CommandMode::sync, {}, body("init", true)};
    CommandRow update{"discord_rpc_update", CommandMode::sync, {}, body("update", false)};
    CommandRow quick{"quick", CommandMode::sync, {}, body("quick", false)};
    CommandRow window{"window", CommandMode::window, {}, body("window", false)};
    auto start = [&](const CommandRow& row) {
        auto r = std::make_shared<FakeReply>();
        CommandCall c{std::string(row.name), json::object(), r, nullptr};
        dispatch_command(row, c);
        return r;
    };
    auto r_init = start(init);
    auto r_update = start(update);
    auto r_quick = start(quick);
    auto r_window = start(window);
    ASSERT_TRUE(r_quick->wait_for_reply());
    ASSERT_TRUE(r_window->wait_for_reply());
    EXPECT_EQ(r_update->count(), 0);
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(r_init->wait_for_reply());
    ASSERT_TRUE(r_update->wait_for_reply());
    std::lock_guard lk(m);
    EXPECT_EQ(order, (std::vector<std::string>{"quick", "window", "init", "update"}));
}

TEST(CommandDispatcher, HwidInfoIsStableAndUpperCaseHex) {
    auto a = call("get_hwid_info", json::object());
    auto b = call("get_hwid_info", json::object());
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.text, b.text);
    json list = json::parse(a.text);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], hwid());
    EXPECT_EQ(list[1], hidden_hwid());
    for (const auto& id : list) {
        std::string s = id.get<std::string>();
        EXPECT_EQ(s.size(), 40u);
        EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos) << s;
    }
}

TEST(CommandDispatcher, SystemInfoHasItsFifteenKeysInOrder) {
    auto o = call("get_system_info", json::object());
    ASSERT_TRUE(o.ok) << o.text;
    auto info = nlohmann::ordered_json::parse(o.text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"os_name", "os_version", "kernel_version", "hostname", "cpu_brand",
                                              "cpu_cores", "total_memory", "used_memory", "total_swap", "used_swap",
                                              "gpu_name", "gpu_driver", "disk_free", "disk_total", "disk_kind"}));
    EXPECT_GT(info["cpu_cores"].get<uint64_t>(), 0u);
    EXPECT_GT(info["total_memory"].get<uint64_t>(), 0u);
    EXPECT_EQ(info["gpu_name"], "N/A");
}

TEST(CommandDispatcher, CheckProcessRunningFindsThisProcess) {
    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    ASSERT_FALSE(self.empty());
    const std::string upper = to_upper_ascii(self);

    EXPECT_EQ(call("check_process_running", {{"processName", self}}).text, "true");
    EXPECT_EQ(call("check_process_running", {{"processName", upper}}).text, "true");
    EXPECT_EQ(call("check_process_running", {{"processName", self.substr(0, self.size() - 1)}}).text, "false");
    EXPECT_EQ(call("check_process_running", {{"processName", "no-such-process-here.exe"}}).text, "false");
}
