/*
 * Starts the game under Wine and follows it to its end. launch_game checks its arguments,
 * optionally starts the local proxy and points the game at it, updates the Discord presence,
 * publishes the app handle and spawns the process. A Watch then waits for the exit through a
 * process descriptor or a 100 ms poll. On exit, ended reaps the child and moves game_ended to a
 * blocking task. That task runs the mod clean-up hook and emits the events; with closeOnExit it
 * also waits for the page's acknowledgement before closing.
 */
#include "commands/launch_game.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commands/game_proxy.hpp"
#include "common/io_context.hpp"
#include "common/process.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "discord/presence.hpp"
#include "game_state/game_state.hpp"
#include "rpc_data/rpc_data.hpp"

namespace sorvel {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;

std::mutex g_hook_m;
CleanModsHook g_clean_mods;

// closeOnExit: "game-exited" sent (armed) and handled (acknowledged).
std::mutex g_ack_m;
std::condition_variable g_ack_cv;
// g_armed counts the "game-exited" events sent with closeOnExit. game_exit_handled copies it into
// g_acked, so one acknowledgement covers every event sent before it.
uint64_t g_armed = 0, g_acked = 0;

void log_line(const std::string& text) {
    std::string line = "[LAUNCH] " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool blank(const std::string& s) {
    return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// Only an all-digit id of at least 15 characters is passed on. An id such as "12345", or no id at
// all, makes the reconnect receive nullopt instead.
bool usable_app_id(const std::optional<std::string>& id) {
    return id && id->size() >= 15 && id->find_first_not_of("0123456789") == std::string::npos;
}

// The end of a game: clean-up, events, then the launcher ends or comes back.
void game_ended(const std::shared_ptr<AppHandle>& app, const std::string& game_path, bool close_on_exit, int code) {
    CleanModsHook clean;
    {
        std::lock_guard lk(g_hook_m);
        // The hook is copied under the lock and called outside it, so a slow clean-up does not
        // block set_clean_mods_hook. Its result is ignored.
        clean = g_clean_mods;
    }
    if (clean) (void)clean(game_path);
    if (code != 0) app->emit("game-crashed", std::to_string(code));
    uint64_t mine = 0;
    // The number is taken before the event is sent, so if the page acknowledges at once, g_acked
    // already reaches mine. Taking it after the emit would let that early acknowledgement count
    // against an older number, and the wait would run the full grace period.
    if (close_on_exit) {
        std::lock_guard lk(g_ack_m);
        mine = ++g_armed;
    }
    app->emit("game-exited", std::to_string(code));
    auto window = app->window("main");
    if (close_on_exit) {
        {
            std::unique_lock lk(g_ack_m);
            // Waits at most kExitGrace (5000 ms). The predicate also covers an acknowledgement
            // that arrived before the wait began.
            g_ack_cv.wait_for(lk, kExitGrace, [&] { return g_acked >= mine; });
        }
        if (window) (void)window->close();
        app->exit(0);
    }
    if (window) {
        (void)window->unminimize();
        (void)window->set_focus();
    }
}

struct Watch : std::enable_shared_from_this<Watch> {
    std::shared_ptr<AppHandle> app;
    std::string game_path;
    bool close_on_exit = false;
    proc::Child child;
    std::optional<net::posix::stream_descriptor> pidfd;
    std::optional<net::steady_timer> poll;

    void start() {
        const pid_t pid = child.pid();
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) {
            // The descriptor becomes readable when the process exits, so no timer is needed on
            // this path.
            pidfd.emplace(io::context(), fd);
            // The lambda holds a shared_ptr to the Watch, which keeps it alive after launch_game
            // drops its own pointer. An error such as cancellation skips ended.
            pidfd->async_wait(net::posix::stream_descriptor::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& ec) {
                                  if (!ec) self->ended();
                              });
            return;
        }
        // No process descriptors here: look every 100 ms.
        poll.emplace(io::context());
        tick();
    }

    void tick() {
        poll->expires_after(std::chrono::milliseconds(100));
        poll->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            siginfo_t info{};
            // WNOHANG makes waitid return at once, and WNOWAIT leaves the child unreaped so that
            // child.wait() in ended can still collect its status. rc 0 with si_pid 0 means the
            // game is still running; an error from waitid also ends the watch.
            const int rc = ::waitid(P_PID, static_cast<id_t>(self->child.pid()), &info, WEXITED | WNOHANG | WNOWAIT);
            if (rc == 0 && info.si_pid == 0) return self->tick();
            self->ended();
        });
    }

    void ended() {
        // The process has ended: reaping it does not block. What follows
        // waits (clean-up, window, page): not on the io context.
        const proc::ExitStatus st = child.wait();
        const int code = exit_code_of(st.code, st.signal);
        log_line("game ended with exit code " + std::to_string(code));
        (void)rt::spawn_blocking([app = app, path = game_path, close = close_on_exit, code] {
            game_ended(app, path, close, code);
        });
    }
};

}  // namespace

int exit_code_of(std::optional<int> code, std::optional<int> signal) {
    // A normal exit keeps its own code, so 3 gives 3; no code, as after a signal, gives 1.
    if (code) return *code;
    return 1;
}

void set_clean_mods_hook(CleanModsHook hook) {
    std::lock_guard lk(g_hook_m);
    g_clean_mods = std::move(hook);
}

void game_exit_handled() {
    {
        std::lock_guard lk(g_ack_m);
        // g_acked is set to the count rather than incremented, so repeated calls never run ahead
        // of events not yet sent.
        g_acked = g_armed;
    }
    g_ack_cv.notify_all();
}

Status launch_game(const std::shared_ptr<AppHandle>& app, const LaunchGameArgs& a) {
    const fs::path exe = fs::path(a.game_path) / "nfsw.exe";
    std::error_code ec;
    // Fails only when the path is absent or its status cannot be read; a directory with that name
    // passes this check.
    if (fs::status(exe, ec).type() == fs::file_type::not_found || ec)
        return Err("Game executable not found: " + exe.string());
    // The literal text "undefined" is refused, as is an empty id.
    if (a.user_id.empty() || a.user_id == "undefined")
        return Err("Invalid user_id: '" + a.user_id + "'. Please re-login.");

    std::string address = a.server_ip;
    if (!a.disable_proxy) {
        const ServerAddress split = split_server_address(a.server_ip);
        init_remote(trim_trailing_slashes(a.server_ip));
        auto port = start_proxy(split.upstream_base);
        if (!port) return Err(port.error());
        address = "http://127.0.0.1:" + std::to_string(*port) + split.request_path;
    }

    // A server name made only of whitespace falls back to the server id.
    const std::string display = blank(a.server_name) ? a.server_id : a.server_name;
    set_server_name(display);

    (void)discord_rpc_reconnect(usable_app_id(a.discord_app_id) ? a.discord_app_id : std::nullopt);
    PresenceActivity launching;
    launching.state = display;
    launching.details = "Launching Game";
    launching.large_image = "nfsw";
    launching.large_text = "Need for Speed: World";
    launching.small_image = "ingame";
    launching.small_text = "In-Game";
    launching.button1_label = "Project Site";
    launching.button1_url = PROJECT_SITE_URL;
    (void)discord_rpc_update(launching);

    // Stored before the game starts: its first session request may come
    // before spawn() has even returned.
    {
        std::lock_guard lk(APP_HANDLE.m);
        APP_HANDLE.value = app;
    }
    proc::Options options;
    // Makes Wine prefer a native dinput8 DLL and fall back to its built-in one.
    options.env.emplace_back("WINEDLLOVERRIDES", "dinput8=n,b");
    if (!a.game_path.empty()) options.working_dir = a.game_path;
    // The sign-in token stays out of the log.
    log_line("starting wine " + exe.string() + " " + to_upper_ascii(a.server_id) + " " + address + " <token> " +
             a.user_id);
    // The game's arguments are, in order: the server id in upper case, the address, the sign-in
    // token and the user id.
    auto child = proc::spawn("wine", {exe.string(), to_upper_ascii(a.server_id), address, a.login_token, a.user_id},
                             options, proc::Stream::inherit);
    if (!child) return Err("Failed to launch game: " + child.error());
    // Only the proxy sees the game start its session; without it the page
    // hears of the running game as soon as it has been started.
    if (a.disable_proxy) app->emit("game-running", "null");

    // All fields are set before start(), which reads the child's pid and takes a shared_ptr to the
    // Watch.
    auto watch = std::make_shared<Watch>();
    watch->app = app;
    watch->game_path = a.game_path;
    watch->close_on_exit = a.close_on_exit;
    watch->child = std::move(*child);
    watch->start();
    return {};
}

}  // namespace sorvel
