/*
 * Starts outside programs with posix_spawnp and waits for them, times runs on the steady clock,
 * and reads files through once so they sit in the page cache. run_program is the base the others
 * build on: time_program wraps one call in a timer, and time_parallel_xz starts `procs` threads
 * that each take the next stream index from a shared atomic counter and decode that stream with
 * run_program, so at most `procs` xz processes run at once. Failures only set a shared flag. The
 * time is read after every thread has joined, and only then is a failure thrown.
 */
#include "host_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {

// Seconds on the monotonic clock; only the difference between two readings means anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double seconds_since(double t0) { return now_seconds() - t0; }

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                const std::filesystem::path& stdin_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // An empty stdin_path gives the child /dev/null, so any read of its input ends at once.
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // This chdir file action is a non-portable extension; with an empty cwd it is skipped and the
    // child keeps this process's directory.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // posix_spawnp looks args[0] up on PATH, so "xz", "curl" or "openssl" need no full path; a
    // nonzero rc means the child never started.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child ended by a signal gives -1, the same value as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double time_parallel_xz(const std::vector<std::filesystem::path>& streams, unsigned procs) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const double t0 = now_seconds();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < procs; ++t) {
        workers.emplace_back([&] {
            // Each fetch_add hands out a distinct index, so each stream is decoded once; a thread
            // stops once the index passes the end.
            for (std::size_t i; (i = next.fetch_add(1)) < streams.size();)
                if (run_program({"xz", "--format=lzma", "-d"}, {}, streams[i]) != 0) failed = true;
        });
    }
    for (auto& w : workers) w.join();
    const double t = seconds_since(t0);
    if (failed) throw std::runtime_error("xz failed to decode a stream");
    return t;
}

double time_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    const double t0 = now_seconds();
    if (run_program(argv, cwd) != 0) throw std::runtime_error(argv[0] + " failed");
    return seconds_since(t0);
}

void warm_page_cache(const std::vector<std::filesystem::path>& files) {
    // One 1 MiB buffer serves every file, and what is read is thrown away.
    std::vector<char> buf(1 << 20);
    for (auto& f : files) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        // Files that cannot be opened are skipped without a word.
        if (fd < 0) continue;
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
    }
}

}  // namespace bench
