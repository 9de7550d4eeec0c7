// The launch against Debian's real Wine, with a tiny Windows console
// program as the game. Skipped, saying why, where Wine cannot run it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/launch_game.hpp"
#include "common/process.hpp"
#include "kit/http_server.hpp"
#include "kit/process_state.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;

namespace {

// An AppHandle that records each emitted event as "name payload" under a mutex and wakes any
// waiter, so the test can block until the launch reports the game's end; it has no windows and
// aborts if asked to exit.
class ExitWatch : public AppHandle {
public:
    // The lock and notify_all let wait_exited see an event emitted from another thread.
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lk(m);
        events.push_back(std::string(event) + " " + payload);
        cv.notify_all();
    }
    std::shared_ptr<WindowHandle> window(std::string_view) override { return nullptr; }
    [[noreturn]] void exit(int) override { std::abort(); }
    // Returns true once any recorded event starts with "game-exited", or false when the limit
    // passes; the predicate scans the whole list, so an event emitted before the wait began still
    // counts.
    bool wait_exited(std::chrono::seconds limit) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, limit, [&] {
            return std::any_of(events.begin(), events.end(), [](auto& e) { return e.rfind("game-exited", 0) == 0; });
        });
    }
    // Public so the test can lock it while reading events after the wait.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
};

}  // namespace

// Runs only when the build defined SORVEL_TINY_GAME as the path of the compiled Windows program.
TEST(RealWine, LaunchesAWindowsProgramThroughTheProxy) {
#ifndef SORVEL_TINY_GAME
    GTEST_SKIP() << "mingw-w64 (x86_64-w64-mingw32-gcc) was not found at build time: no Windows program to run";
#else
    TempDir dir;
    const fs::path prefix = dir / "prefix";
    EnvGuard env;
    // A fresh prefix in the temporary folder, Wine's debug output off, and DISPLAY unset.
    env.set("WINEPREFIX", prefix.string());
    env.set("WINEDEBUG", "-all");
    env.set("DISPLAY", std::nullopt);
    // A missing or failing wine skips the test with its reason instead of failing it.
    auto version = proc::run("wine", {"--version"});
    if (!version || !version->status.success())
        GTEST_SKIP() << "wine cannot run here ("
                     << (version ? "wine --version ended with " + version->stderr_text() : version.error())
                     << "): the launch against the real Wine is not tested on this machine";

    const fs::path game = dir / "game";
    fs::create_directories(game);
    fs::copy_file(SORVEL_TINY_GAME, game / "nfsw.exe");
    // The tiny game ends with this code, which is why 7 shows in both the crashed and the exited
    // events.
    write_file(game / "exit_code.txt", "7");
    HttpServer server;
    server.route("/Engine.svc/User/GetPermanentSession", Reply{200, "<UserInfo/>"});

    auto app = std::make_shared<ExitWatch>();
    LaunchGameArgs a;
    a.game_path = game.string();
    a.server_id = "wine-test";
    a.server_name = "Wine";
    a.server_ip = server.base_url() + "/Engine.svc";
    a.login_token = "tok";
    a.user_id = "77";
    ASSERT_TRUE(launch_game(app, a).ok());
    // The first run also creates the Wine prefix.
    const bool ended = app->wait_exited(std::chrono::seconds(300));
    (void)proc::run("wineserver", {"-k"});
    ASSERT_TRUE(ended) << "the game did not end under Wine";

    std::lock_guard lk(app->m);
    EXPECT_EQ(app->events, (std::vector<std::string>{"game-running null", "game-crashed 7", "game-exited 7"}));
    auto rec = nlohmann::json::parse(read_file(game / "tiny_game.json"));
    ASSERT_EQ(rec["args"].size(), 4u);
    EXPECT_EQ(rec["args"][0], "WINE-TEST");
    // A loopback address rather than server_ip, so the game was pointed at the proxy; the first
    // argument is the server id in upper case.
    const std::string address = rec["args"][1];
    EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    EXPECT_EQ(rec["args"][2], "tok");
    EXPECT_EQ(rec["args"][3], "77");
    EXPECT_EQ(rec["WINEDLLOVERRIDES"], "dinput8=n,b");
    EXPECT_EQ(rec["status"], 200);
    EXPECT_EQ(server.request_count("/Engine.svc/User/GetPermanentSession"), 1u);
#endif
}
