// A stand-in launcher for the self-update tests: one program in three roles.
//
//   update_runner reaper <program> <args...>
//     Becomes the reaper of everything it starts, starts <program> with
//     <args...>, waits until every process below it has ended and exits with
//     the program's status (128 + the signal when a signal ended it).
//   <launcher> install <payload> <marker>
//     The running launcher: offers <payload> from a local update host,
//     downloads it, writes its pid to <marker> and installs it with the
//     launcher's own exit, which ends it with 0 once the new one lives (its
//     first second as long as $SORVEL_TEST_FIRST_SECOND_MS says). Ends
//     with 4 when it runs on (the new one ended during its first second), 2
//     when the install failed.
//   <launcher>   (no arguments)
//     The new launcher, as SORVEL_TEST_LAUNCHER says: "fail" ends with status
//     1 after half a second; "hold" takes the launcher's start-up step, adds
//     its pid to the file $SORVEL_TEST_LAUNCHER_PIDS and stays until a signal
//     ends it (at most 120 s); "start" takes the start-up step and ends with 0.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "commands/self_update.hpp"
#include "commands/service_settings.hpp"
#include "kit/http_server.hpp"
#include "kit/temp_dir.hpp"

extern char** environ;

namespace {

using namespace sorvel;
using namespace std::chrono_literals;

class RunnerApp final : public AppHandle {
public:
    void emit(std::string_view, std::string) override {}
    std::shared_ptr<WindowHandle> window(std::string_view) override { return nullptr; }
    [[noreturn]] void exit(int status) override {
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
};

int reaper(char** argv) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 70;
    pid_t first = -1;
    if (::posix_spawn(&first, argv[0], nullptr, nullptr, argv, environ) != 0) return 71;
    int result = 72;
    for (;;) {
        int st = 0;
        pid_t pid = ::waitpid(-1, &st, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) break;  // nothing is left
        if (pid == first) result = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return result;
}

int install(const std::string& payload, const std::string& marker) {
    testkit::HttpServer host;
    host.route("/update.AppImage", testkit::answer(200, testkit::read_file(payload)));
    set_update_host_for_tests(host.base_url());
    auto saved = download_update("update.AppImage");
    if (!saved) {
        std::fprintf(stderr, "download: %s\n", saved.error().c_str());
        return 2;
    }
    testkit::write_file(marker + ".tmp", std::to_string(::getpid()));
    std::filesystem::rename(marker + ".tmp", marker);
    // SORVEL_TEST_FIRST_SECOND_MS: a longer first second, so that a new
    // launcher that ends after half a second ends within it however busy the
    // machine is.
    const auto exit = exit_after_one_second(std::make_shared<RunnerApp>());
    const char* span = std::getenv("SORVEL_TEST_FIRST_SECOND_MS");
    auto st = span ? install_downloaded_update(std::filesystem::read_symlink("/proc/self/exe"), exit,
                                               std::chrono::milliseconds(std::atoi(span)))
                   : install_update(exit);
    if (!st) {
        std::fprintf(stderr, "install: %s\n", st.error().c_str());
        return 2;
    }
    join_exit_thread();
    return 4;
}

int new_launcher() {
    const char* mode = std::getenv("SORVEL_TEST_LAUNCHER");
    const std::string m = mode ? mode : "";
    if (m == "fail") {
        std::this_thread::sleep_for(500ms);
        return 1;
    }
    drop_kept_launcher();
    if (m == "start") return 0;
    if (m != "hold") return 64;
    if (const char* pids = std::getenv("SORVEL_TEST_LAUNCHER_PIDS"))
        std::ofstream(pids, std::ios::app) << ::getpid() << "\n";
    ::alarm(120);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "reaper" && argc > 2) return reaper(argv + 2);
    if (role == "install" && argc == 4) return install(argv[2], argv[3]);
    if (argc == 1) return new_launcher();
    std::fprintf(stderr, "update_runner: unexpected arguments\n");
    return 64;
}
