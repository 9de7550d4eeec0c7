/*
 * Tests launch_game end to end with a fake wine found first on PATH, a local HTTP server standing
 * in for the game server, and a Journal that records every event, window call and exit in order.
 * The fake writes its arguments, working directory, environment and any proxied answers to
 * record.json. The tests then let the game end and compare the journal with the expected order of
 * page events, mod cleanup and window calls. The cases cover direct launch, crash codes, the proxy
 * path with presence frames, and closing the app after the game ends.
 */
#include "commands/launch_game.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/game_proxy.hpp"
#include "discord/presence.hpp"
#include "game_state/game_state.hpp"
#include "kit/fake_discord.hpp"
#include "kit/http_server.hpp"
#include "kit/process_state.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Throwing makes exit really not return, as [[noreturn]] requires, so the launch's thread stops
// where the process would have ended.
struct Ended {};  // thrown by exit(): the process would end here

// The page and the window as the launch sees them, in one journal.
class Journal : public AppHandle, public WindowHandle, public std::enable_shared_from_this<Journal> {
public:
    // Every event, window call and exit is stored as one line of text, so a single vector gives
    // the order across all of them.
    void emit(std::string_view event, std::string payload) override { add(std::string(event) + " " + payload); }
    std::shared_ptr<WindowHandle> window(std::string_view label) override {
        // The aliasing constructor shares ownership of the Journal itself, so the window stays
        // alive as long as the app handle; any other label gives no window.
        return label == "main" ? std::shared_ptr<WindowHandle>(shared_from_this(), this) : nullptr;
    }
    [[noreturn]] void exit(int status) override {
        add("exit " + std::to_string(status));
        throw Ended{};
    }
    std::string label() const override { return "main"; }
    bool has_webview() const override { return true; }
    Status show() override { return add("show"), Status(); }
    Status minimize() override { return add("minimize"), Status(); }
    Status unminimize() override { return add("unminimize"), Status(); }
    Status set_focus() override { return add("focus"), Status(); }
    Status close() override { return add("close"), Status(); }
    Status set_background_color(Rgba) override { return {}; }
    Status set_webview_background_color(Rgba) override { return {}; }
    Status set_icon_rgba(const uint8_t*, uint32_t, uint32_t) override { return {}; }
    Result<std::optional<Monitor>> current_monitor() override { return std::optional<Monitor>(); }
    Status set_size_logical(double, double) override { return {}; }

    // The lock is released before notify_all so that woken waiters can take it at once.
    void add(std::string entry) {
        {
            std::lock_guard lk(m_);
            entries_.push_back(std::move(entry));
        }
        cv_.notify_all();
    }
    // Waits until `last` has been written; gives the journal.
    std::vector<std::string> until(const std::string& last) {
        // Waits up to 60 seconds for an exact match anywhere in the journal, then returns a copy
        // of every entry, including later ones, and fails the test if the entry never came.
        std::unique_lock lk(m_);
        bool seen = cv_.wait_for(lk, std::chrono::seconds(60), [&] {
            return std::find(entries_.begin(), entries_.end(), last) != entries_.end();
        });
        EXPECT_TRUE(seen) << "never saw " << last;
        return entries_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> entries_;
};

class Launch : public ::testing::Test {
protected:
    // The fake wine folder goes first on PATH, the runtime dir points at the temp folder, and
    // WINEDLLOVERRIDES holds a value the launch must replace.
    void SetUp() override {
        const std::string path = std::string(SORVEL_FAKE_WINE_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
        // Every name set here comes back as it was when the test ends, also
        // those the tests set again.
        env.set("PATH", path);
        env.set("XDG_RUNTIME_DIR", dir.path().string());
        env.set("WINEDLLOVERRIDES", "inherited=b");
        env.set("FAKE_WINE_RECORD", (dir / "record.json").string());
        env.set("FAKE_WINE_WAIT", (dir / "game-may-end").string());
        // These variables are cleared so that a value in the outer environment cannot change the
        // fake game's behaviour.
        for (const char* v : {"FAKE_WINE_EXIT", "FAKE_WINE_SIGNAL", "FAKE_WINE_REQUESTS"}) env.set(v, std::nullopt);
        write_file(game / "nfsw.exe", "MZ");
        cleaned.clear();
        // Mod cleanup is replaced by a journal entry, so the tests check when it runs and with
        // which game path.
        set_clean_mods_hook([this](const fs::path& p) {
            journal->add("clean_mods " + p.string());
            return Status();
        });
        args.game_path = game.string();
        args.server_id = "srv-1";
        // A name of only spaces counts as blank, and the stored server name then falls back to the
        // server id.
        args.server_name = "  ";
        args.server_ip = server.base_url() + "/Engine.svc";
        args.login_token = "secret-token";
        args.user_id = "1001";
        // The direct launch is the default here; the proxy test switches it on.
        args.disable_proxy = true;
    }
    void TearDown() override {
        set_clean_mods_hook({});
        (void)discord_rpc_stop();
    }

    json record() {
        const fs::path p = dir / "record.json";
        // Polls for up to 60 seconds (3000 × 20 ms) for the fake to write its record.
        for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return json::parse(read_file(p));
    }
    // Creates the file named by FAKE_WINE_WAIT; the tests do this only after they have read the
    // record.
    void let_game_end() { write_file(dir / "game-may-end", ""); }

    EnvGuard env;
    TempDir dir;
    fs::path game = dir / "game folder";
    HttpServer server;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<std::string> cleaned;
    LaunchGameArgs args;
};

}  // namespace

TEST_F(Launch, RefusesAMissingGameOrUser) {
    auto bad = args;
    bad.game_path = (dir / "nowhere").string();
    EXPECT_EQ(launch_game(journal, bad).error(), "Game executable not found: " + (dir / "nowhere" / "nfsw.exe").string());
    for (const char* user : {"", "undefined"}) {
        bad = args;
        bad.user_id = user;
        EXPECT_EQ(launch_game(journal, bad).error(), std::string("Invalid user_id: '") + user + "'. Please re-login.");
    }
    // PATH now holds only an empty folder, so wine cannot be found; EnvGuard still restores PATH
    // because SetUp set it.
    setenv("PATH", (dir / "empty").c_str(), 1);
    bad = args;
    bad.user_id = "Undefined";  // only the exact text is refused
    // The user id check passed, so the error comes from starting wine and carries the system's
    // message.
    EXPECT_EQ(launch_game(journal, bad).error(), "Failed to launch game: No such file or directory");
}

TEST_F(Launch, DirectStartsWineAsTheGameExpects) {
    ASSERT_TRUE(launch_game(journal, args).ok());
    auto r = record();
    // The server id is upper-cased in the arguments, while the address, token and user id are
    // passed unchanged.
    EXPECT_EQ(r["args"], json::array({(game / "nfsw.exe").string(), "SRV-1", args.server_ip, "secret-token", "1001"}));
    EXPECT_EQ(r["cwd"], game.string());
    // The inherited value is replaced, not extended.
    EXPECT_EQ(r["WINEDLLOVERRIDES"], "dinput8=n,b");
    let_game_end();
    auto j = journal->until("focus");
    // Without the proxy the page hears of the game when it has started.
    EXPECT_EQ(j, (std::vector<std::string>{"game-running null", "clean_mods " + game.string(), "game-exited 0",
                                           "unminimize", "focus"}));
    std::lock_guard lk(GAME_STATE.m);
    EXPECT_EQ(GAME_STATE.value->server_name, "srv-1");  // a blank name gives the id
}

TEST_F(Launch, ExitCodesSignalsAndCrashes) {
    struct Case {
        const char* var;
        const char* value;
        int code;
    };
    // A game killed by signal 9 or 15 is reported with code 1; any nonzero code gives game-crashed
    // before game-exited.
    for (auto c : {Case{"FAKE_WINE_EXIT", "3", 3}, Case{"FAKE_WINE_SIGNAL", "9", 1}, Case{"FAKE_WINE_SIGNAL", "15", 1}}) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        // A fresh journal and a removed wait file for each case keep one run's entries and release
        // from leaking into the next.
        journal = std::make_shared<Journal>();
        fs::remove(dir / "game-may-end");
        setenv(c.var, c.value, 1);
        ASSERT_TRUE(launch_game(journal, args).ok());
        let_game_end();
        const std::string code = std::to_string(c.code);
        auto j = journal->until("focus");
        EXPECT_EQ(j, (std::vector<std::string>{"game-running null", "clean_mods " + game.string(), "game-crashed " + code,
                                               "game-exited " + code, "unminimize", "focus"}));
        unsetenv(c.var);
    }
}

TEST_F(Launch, ThroughTheProxyTheGameDrivesTheTrackerAndThePresence) {
    FakeDiscord discord(dir / "discord-ipc-0");
    const std::string session =
        "<UserInfo><ProfileData><Name>Racer</Name><Level>9</Level><IconIndex>3</IconIndex><PersonaId>5</PersonaId>"
        "</ProfileData></UserInfo>";
    server.route("/Engine.svc/User/GetPermanentSession", Reply{200, session});
    server.route("/Engine.svc/matchmaking/joinqueueracenow", Reply{200, ""});
    server.route("/Engine.svc/Modding/GetModInfo", Reply{200, R"({"basePath":")" + server.base_url() + R"(/mods"})"});
    server.route("/mods/cars.json", Reply{200, "[]"});
    server.route("/mods/events.json", Reply{200, "[]"});
    // The fake game sends these two requests through the address it was given, and the first
    // answer is checked below.
    setenv("FAKE_WINE_REQUESTS", "/User/GetPermanentSession|/matchmaking/joinqueueracenow", 1);
    args.disable_proxy = false;
    args.server_name = "My Server";
    args.discord_app_id = "123456789012345";
    // The trailing slash on the server address is kept on the proxy address that the game
    // receives.
    args.server_ip = server.base_url() + "/Engine.svc/";
    ASSERT_TRUE(launch_game(journal, args).ok());
    auto r = record();
    const std::string address = r["args"][2];
    EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    EXPECT_EQ(address.substr(address.size() - 12), "/Engine.svc/");
    EXPECT_EQ(r["answers"][0]["body"], session);
    let_game_end();
    auto j = journal->until("focus");
    EXPECT_EQ(j.front(), "game-running null");
    // The window is minimized exactly once while the game runs through the proxy.
    EXPECT_EQ(std::count(j.begin(), j.end(), "minimize"), 1);
    EXPECT_EQ(j.back(), "focus");

    // Handshake with the server's id, "Launching Game", then the tracker's presence.
    ASSERT_TRUE(discord.wait_for_frames(3));
    auto f = discord.frames();
    EXPECT_EQ(f[0].body, R"({"client_id":"123456789012345","v":1})");
    auto launching = json::parse(f[1].body)["args"]["activity"];
    EXPECT_EQ(launching["details"], "Launching Game");
    EXPECT_EQ(launching["state"], "My Server");
    EXPECT_EQ(launching["buttons"][0]["label"], "Project Site");
    auto searching = json::parse(f[2].body)["args"]["activity"];
    EXPECT_EQ(searching["details"], "Searching for event");
    EXPECT_EQ(searching["assets"]["large_text"], "Racer - Level: 9");
    EXPECT_EQ(searching["assets"]["large_image"], "avatar_3");
    // The name tables were asked for below the server address.
    for (int i = 0; i < 3000 && server.request_count("/mods/events.json") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.request_count("/Engine.svc/Modding/GetModInfo"), 1u);

    // The proxy outlives the game.
    std::lock_guard lk(PROXY_HANDLE.m);
    ASSERT_TRUE(PROXY_HANDLE.value);
    // The port in the game's address is the port of the proxy that is still running after the game
    // ended.
    EXPECT_EQ(address.find(":" + std::to_string(PROXY_HANDLE.value->port()) + "/"), 16u);
}

TEST_F(Launch, CloseOnExitWaitsForThePageThenEndsWithStatusZero) {
    setenv("FAKE_WINE_EXIT", "4", 1);
    args.close_on_exit = true;
    ASSERT_TRUE(launch_game(journal, args).ok());
    let_game_end();
    journal->until("game-exited 4");
    journal->add("page handled game-exited");
    // Signalling that the page handled the event lets the close and exit 0 follow at once, even
    // though the game itself exited with code 4.
    game_exit_handled();
    auto j = journal->until("exit 0");
    EXPECT_EQ(j, (std::vector<std::string>{"game-running null", "clean_mods " + game.string(), "game-crashed 4",
                                           "game-exited 4", "page handled game-exited", "close", "exit 0"}));
}

TEST_F(Launch, CloseOnExitEndsAfterTheGraceWhenThePageSaysNothing) {
    args.close_on_exit = true;
    ASSERT_TRUE(launch_game(journal, args).ok());
    let_game_end();
    journal->until("game-exited 0");
    const auto t0 = std::chrono::steady_clock::now();
    auto j = journal->until("exit 0");
    // Half a second of slack allows for timing between the game-exited entry and the test's clock
    // reading.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kExitGrace - std::chrono::milliseconds(500));
    EXPECT_EQ(j.back(), "exit 0");
    EXPECT_EQ(j[j.size() - 2], "close");
}
