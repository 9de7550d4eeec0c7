/*
 * Drives command_dispatcher and dispatch_command with fake reply channels, windows and apps. The
 * tests check exact name lookup, argument decoding and its error texts, and the scheduling of
 * sync, async, window and instant commands. call() wraps a name and arguments in a CommandCall,
 * dispatches it and, when handled, waits for the first reply. FakeReply keeps only the first reply
 * but counts every one, so a double reply shows. Some tests run real handlers such as
 * get_hwid_info, get_system_info and check_process_running against this very process.
 */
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
#include "lib/command_table_json.hpp"
#include "lib/handlers/handlers.hpp"

using namespace sorvel;
using nlohmann::json;

namespace {

// Replies may come from a worker thread, so a mutex guards them and a condition variable lets the
// test thread wait for the first.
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
            // Only the first reply's outcome and text are kept; later ones just raise the count,
            // which tests compare against 1.
            if (count_++ == 0) ok_ = ok, text_ = std::move(text);
        }
        // Notifies after the lock is released, so a woken waiter can take the mutex at once.
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
    bool ok_ = false;
    std::string text_;
};

// show() counts every call and marks the window visible only when show_result is a success;
// throw_on_show makes it throw instead.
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
    // None of the paths tested here should end the process, so exit aborts.
    [[noreturn]] void exit(int) override { std::abort(); }
};

struct Outcome {
    bool handled = false;
    int replies = 0;
    bool ok = false;
    std::string text;
};

// An unhandled name returns at once with its reply count, which tests expect to stay 0; a handled
// one waits up to 60 seconds for a reply.
Outcome call(const std::string& name, json args, std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>()) {
    auto reply = std::make_shared<FakeReply>();
    CommandCall c{name, std::move(args), reply, app};
    Outcome o;
    o.handled = command_dispatcher(c);
    if (!o.handled) {
        o.replies = reply->count();
        return o;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a timeout
    // still fails the test and reads whatever was recorded.
    EXPECT_TRUE(reply->wait_for_reply()) << name << " never replied";
    o.replies = reply->count();
    o.ok = reply->ok();
    o.text = reply->text();
    return o;
}

// The commands the handler groups implement.
std::set<std::string> built_commands() {
    std::set<std::string> names;
    // Calls each entry of handlers::kGroups to get the commands that group implements.
    for (auto group : handlers::kGroups)
        for (const auto& entry : group()) names.insert(std::string(entry.name));
    return names;
}

// Gives a value of each kind that passes decoding. Game settings get every field, with false for
// bool members and 1 for the rest.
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
    // Reached only for an ArgKind value the switch does not list.
    return nullptr;
}

}  // namespace

// The wire contract with the page is the table's JSON (the committed copy is
// checked against it in command_table_json_test): every command it lists is
// found by name, with its mode and its argument keys and kinds in order.
TEST(CommandTable, FindsEveryCommandOfTheWireContract) {
    const auto contract = command_table_json();
    // Equal sizes together with a successful lookup for each listed name mean the loop covers
    // every row of the table.
    ASSERT_EQ(contract.size(), command_table().size());
    for (const auto& entry : contract) {
        const std::string name = entry["name"];
        SCOPED_TRACE(name);
        const CommandRow* row = find_command(name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name, name);
        EXPECT_EQ(mode_name(row->mode), entry["mode"]);
        ASSERT_EQ(row->keys.size(), entry["args"].size());
        for (size_t i = 0; i < row->keys.size(); ++i) {
            EXPECT_EQ(row->keys[i].key, entry["args"][i]["key"]);
            // Keys are compared by index, so their order in the row must match the contract's
            // order.
            EXPECT_EQ(arg_kind_name(row->keys[i].kind), entry["args"][i]["kind"]);
        }
    }
    // Listed as "sync"; it only operates the window, on the window's thread.
    ASSERT_NE(find_command("show_window"), nullptr);
    EXPECT_EQ(find_command("show_window")->mode, CommandMode::window);
}

TEST(CommandDispatcher, NamesOutsideTheTableAreNotHandledAndGetNoReply) {
    // Near misses by case, surrounding spaces, a trailing newline or an embedded NUL (the 12-byte
    // string) must not match.
    for (std::string name : std::vector<std::string>{"Show_window", "SHOW_WINDOW", "show_window ", " show_window", "show_windo",
                             "show_windows", "", "Get_hwid_info", "pick_Directory", "show_window\n",
                             std::string("show_window\0", 12), "unknown_command"}) {
        SCOPED_TRACE(name);
        auto o = call(name, json::object());
        EXPECT_FALSE(o.handled);
        // An unhandled call must also get no reply of its own.
        EXPECT_EQ(o.replies, 0);
    }
}

TEST(CommandDispatcher, EveryCommandNotYetBuiltSaysSoAfterDecoding) {
    const auto built = built_commands();
    for (const auto& row : command_table()) {
        const std::string name(row.name);
        // Built commands answer for themselves, so only the remaining rows should give the
        // placeholder error.
        if (built.count(name)) continue;
        SCOPED_TRACE(name);
        json args = json::object();
        // Every declared key gets a valid value, so decoding passes and the reply shows that the
        // not-yet-built answer comes after decoding.
        for (const auto& spec : row.keys) args[std::string(spec.key)] = valid_value(spec.kind);
        auto o = call(name, args);
        EXPECT_TRUE(o.handled);
        EXPECT_EQ(o.replies, 1);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.text, name + " is not available yet");
    }
}

TEST(CommandDispatcher, DecodingErrors) {
    json settings_without_rain = valid_value(ArgKind::game_settings);
    settings_without_rain.erase("rain");
    json settings_too_wide = valid_value(ArgKind::game_settings);
    // 3000000000 exceeds the i32 maximum of 2147483647, which gives the "expected i32" error.
    settings_too_wide["screen_width"] = 3000000000LL;
    json short_array = json::array();
    for (const auto& f : game_settings_fields()) short_array.push_back(valid_value(ArgKind::game_settings)[std::string(f.key)]);
    // Dropping the last of the 35 values leaves 34, which gives the "invalid length 34" error.
    short_array.erase(short_array.size() - 1);

    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // Each error names the failing key and command, then describes the value found. null, arrays
    // and objects read as null, sequence and map; numbers and strings also quote the value.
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
    // Every case must be handled and give exactly one rejected reply, with this exact text.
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
    // The answers come from the commands themselves. Discord presence is not initialised in these
    // tests, and launch_game looks for nfsw.exe under gamePath.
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
    // null, an array, a string and a number all act like an empty object. check_dxvk reports
    // gamePath missing, while pick_directory still replies null.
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
    // A number for defaultPath still gives a successful null reply.
    for (json args : {json::object(), json{{"title", "x"}, {"defaultPath", 5}}}) {
        auto o = call("pick_directory", args);
        EXPECT_TRUE(o.handled);
        EXPECT_EQ(o.replies, 1);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.text, "null");
    }
}

TEST(CommandDispatcher, ExtraKeysAreIgnored) {
    // get_hwid_info declares no "anything" key, and the undeclared key causes no error.
    auto o = call("get_hwid_info", {{"anything", 1}});
    EXPECT_TRUE(o.ok);
}

TEST(CommandDispatcher, ShowWindow) {
    // No window "main": nothing to show, still a success.
    auto app = std::make_shared<FakeApp>();
    // With app->main null the window lookup finds nothing, yet the reply is a success carrying
    // JSON null.
    auto o = call("show_window", json::object(), app);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "null");

    app->main = std::make_shared<FakeWindow>();
    o = call("show_window", json::object(), app);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "null");
    EXPECT_TRUE(app->main->visible);
    // A second show on a visible window is still made, which shows reaches 2 to confirm.
    o = call("show_window", json::object(), app);  // already visible
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(app->main->visible);
    EXPECT_EQ(app->main->shows, 2);

    // A failing show is passed on unchanged as the reply's error text.
    app->main->show_result = Err("the window is gone");
    o = call("show_window", json::object(), app);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "the window is gone");
}

TEST(CommandDispatcher, AThrowingOperationGivesExactlyOneErrorReply) {
    auto app = std::make_shared<FakeApp>();
    app->main = std::make_shared<FakeWindow>();
    app->main->throw_on_show = true;
    // The exception becomes one rejected reply whose text starts with the command name.
    auto o = call("show_window", json::object(), app);
    EXPECT_EQ(o.replies, 1);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "show_window failed unexpectedly: window layer broke");

    // The same inside a task, and for a handler that misreads its arguments.
    for (CommandMode mode : {CommandMode::sync, CommandMode::async}) {
        // One handler throws runtime_error. The other reads a text key as boolean, which Args
        // turns into a logic_error. Both run in sync and async mode.
        CommandRow thrower{"thrower", mode, {}, [](const Args&, CommandContext&) -> Result<nlohmann::ordered_json> {
                               throw std::runtime_error("boom");
                           }};
        CommandRow misreader{"misreader", mode, {{"a", ArgKind::text}},
                             [](const Args& a, CommandContext&) -> Result<nlohmann::ordered_json> {
                                 return nlohmann::ordered_json(a.boolean("a"));
                             }};
        for (const CommandRow* row : {&thrower, &misreader}) {
            auto reply = std::make_shared<FakeReply>();
            // The call's name differs from the row's, so the error prefix must come from
            // row->name.
            CommandCall c{"ignored", json{{"a", "x"}}, reply, app};
            dispatch_command(*row, c);
            ASSERT_TRUE(reply->wait_for_reply());
            EXPECT_EQ(reply->count(), 1);
            EXPECT_FALSE(reply->ok());
            // rfind at position 0 returning 0 means the text starts with that prefix.
            EXPECT_EQ(reply->text().rfind(std::string(row->name) + " failed unexpectedly: ", 0), 0u) << reply->text();
        }
    }
}

TEST(CommandDispatcher, RepliesWithInvalidUtf8AreRepairedNotDropped) {
    CommandRow row{"bytes", CommandMode::sync, {}, [](const Args&, CommandContext&) -> Result<nlohmann::ordered_json> {
                       // \xff is not valid UTF-8. The reply must replace it with U+FFFD (EF BF BD)
                       // rather than fail or be dropped.
                       return nlohmann::ordered_json("ab\xff" "c");
                   }};
    auto reply = std::make_shared<FakeReply>();
    // A null app is enough because this handler never touches a window.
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
    // The handler recorded a thread other than the test's, so the async body ran elsewhere.
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

// A slow sync command must not hold the caller (the window's thread): the
// calls return at once, the commands run one after the other in call order,
// and so do their replies. A window or instant command queued behind them
// keeps its place; with nothing queued it runs on the caller.
static void sync_commands_in_call_order(CommandMode here_mode) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> order;
    int running = 0, peak = 0;
    std::set<std::thread::id> threads;
    // Each body tracks how many run at once and on which threads. A held body waits for release,
    // so more calls can be queued behind it.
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
    CommandRow window{"window", here_mode, {}, body("window", false)};

    std::vector<std::shared_ptr<FakeReply>> replies;
    auto start = [&](const CommandRow& row) {
        replies.push_back(std::make_shared<FakeReply>());
        CommandCall c{std::string(row.name), json::object(), replies.back(), nullptr};
        dispatch_command(row, c);
    };
    // slow blocks the worker, so quick, window and quick queue behind it in that order.
    start(slow);
    start(quick);
    start(window);
    start(quick);
    {
        std::lock_guard lk(m);
        // No body has finished yet, so no dispatch_command call waited for its command to finish.
        EXPECT_TRUE(order.empty()) << "a call waited for its command";
        release = true;
    }
    cv.notify_all();
    for (auto& r : replies) ASSERT_TRUE(r->wait_for_reply());
    {
        std::lock_guard lk(m);
        EXPECT_EQ(order, (std::vector<std::string>{"slow", "quick", "window", "quick"}));
        // A peak of 1 and a single thread other than the test's show that one worker ran the queue
        // serially.
        EXPECT_EQ(peak, 1);
        EXPECT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    }

    // Nothing queued now: the window command runs here, before the call
    // returns. The thread sends its last reply just before it counts itself
    // idle, so a call in that moment is still queued: try again until then.
    bool ran_here = false;
    // Up to 200 tries, 5 ms apart, give the worker time to count itself idle.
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
            // Running here means the reply arrived before dispatch_command returned and the body
            // recorded the test thread.
            ran_here = again->count() == 1 && threads.count(std::this_thread::get_id()) == 1;
        }
        if (!ran_here) {
            // If the call was queued, its reply is awaited before retrying so attempts do not
            // overlap.
            ASSERT_TRUE(again->wait_for_reply());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(ran_here) << "a window command was queued with nothing ahead of it";
}

TEST(CommandDispatcher, SyncCommandsRunOneAtATimeInCallOrderOffTheCallingThread) {
    // Runs the same check with the third command in window mode and in instant mode.
    sync_commands_in_call_order(CommandMode::window);
    sync_commands_in_call_order(CommandMode::instant);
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
    // init, update and quick are all sync, so only their names can put init and update on a queue
    // of their own.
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
    // update is still waiting behind the held init, though quick and window have already replied.
    EXPECT_EQ(r_update->count(), 0);
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(r_init->wait_for_reply());
    ASSERT_TRUE(r_update->wait_for_reply());
    std::lock_guard lk(m);
    // quick and window finish first. init and update follow in call order once released.
    EXPECT_EQ(order, (std::vector<std::string>{"quick", "window", "init", "update"}));
}

TEST(CommandDispatcher, HwidInfoIsStableAndUpperCaseHex) {
    auto a = call("get_hwid_info", json::object());
    auto b = call("get_hwid_info", json::object());
    ASSERT_TRUE(a.ok);
    // Two calls give identical text, so the ids are stable within a run.
    EXPECT_EQ(a.text, b.text);
    json list = json::parse(a.text);
    ASSERT_EQ(list.size(), 2u);
    // The list holds hwid() first and hidden_hwid() second.
    EXPECT_EQ(list[0], hwid());
    EXPECT_EQ(list[1], hidden_hwid());
    for (const auto& id : list) {
        std::string s = id.get<std::string>();
        // Each id is 40 characters of upper-case hex only.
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
    // The test expects gpu_name to read N/A wherever it runs.
    EXPECT_EQ(info["gpu_name"], "N/A");
}

TEST(CommandDispatcher, CheckProcessRunningFindsThisProcess) {
    // /proc/self/comm holds this process's name and a newline, which getline drops.
    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    ASSERT_FALSE(self.empty());
    const std::string upper = to_upper_ascii(self);

    EXPECT_EQ(call("check_process_running", {{"processName", self}}).text, "true");
    // Upper case still matches, so the match ignores ASCII case. Dropping the last character does
    // not match, so a prefix is not enough.
    EXPECT_EQ(call("check_process_running", {{"processName", upper}}).text, "true");
    EXPECT_EQ(call("check_process_running", {{"processName", self.substr(0, self.size() - 1)}}).text, "false");
    EXPECT_EQ(call("check_process_running", {{"processName", "no-such-process-here.exe"}}).text, "false");
}
