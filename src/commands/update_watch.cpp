/*
 * Runs a forked watcher process that starts the newly installed launcher after an update and puts
 * the old one back if the new one dies too soon. start_watcher opens two pipes, stores their ends
 * and the lock descriptor in the WatchPlan and forks. The child runs watcher_main: it waits for
 * one word from the parent, sent by tell (kPlaced or kGivenUp), starts the new executable and
 * writes fixed-size WatchReport records that the parent reads with next_report. If the new
 * launcher ends before span_ns has passed, the kept old executable is renamed back; if it lives
 * past the deadline, the kept copy is deleted.
 */
#include "commands/update_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace sorvel::update_watch {

using Fd = UniqueFd;

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

// Gathers up to eight pieces into one writev so the line reaches stderr in one call without
// allocating; pieces past the eighth are not written.
void say(std::initializer_list<std::string_view> parts) {
    iovec v[8];
    int n = 0;
    for (auto p : parts)
        if (n < 8) v[n++] = {const_cast<char*>(p.data()), p.size()};
    while (::writev(STDERR_FILENO, v, n) < 0 && errno == EINTR) {
    }
}

// Writes `v` in decimal at the end of `buf` and gives the digits.
std::string_view decimal(char (&buf)[24], long v) {
    // Digits are written from the end backwards: -42 gives '2', '4', then '-'. The loop stops one
    // byte before the start of buf so the sign always fits. 0UL minus the value gives the
    // magnitude even for LONG_MIN, where negating a long would overflow.
    char* end = buf + sizeof buf;
    char* p = end;
    const bool negative = v < 0;
    unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && p > buf + 1);
    if (negative) *--p = '-';
    return {p, static_cast<std::size_t>(end - p)};
}

// A partial write counts as failure. When the reader is gone the write fails with EPIPE, because
// the watcher ignores SIGPIPE.
bool send_report(int fd, const WatchReport& r) {
    for (;;) {
        ssize_t n = ::write(fd, &r, sizeof r);  // below PIPE_BUF: written whole or not at all
        if (n == static_cast<ssize_t>(sizeof r)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

int64_t monotonic_ns() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // The monotonic clock is unaffected by changes to the wall clock, so the deadline cannot jump.
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void nap_ns(int64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // nanosleep writes the time still left into t, so an interrupted sleep resumes for the rest
    // only.
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Descriptors 0 to 2 always stay open. Up to three given descriptors of 3 or more also stay, and
// negative ones are ignored. The kept ones are sorted, then the gaps between them are closed. With
// {7, 4}: 3 is closed, then 5 to 6, then 8 up to the maximum. When close_range fails, descriptors
// below 65536 are closed one by one.
void close_all_but(std::initializer_list<int> keep_fds) {
    int keep[3] = {-1, -1, -1};
    int n = 0;
    for (int fd : keep_fds)
        if (fd >= 3 && n < 3) keep[n++] = fd;
    for (int i = 1; i < n; ++i)  // three at most
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
    unsigned from = 3;
    auto close_range_of = [](unsigned first, unsigned last) {
        if (first > last) return;
        if (::close_range(first, last, 0) == 0) return;
        for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
    };
    for (int i = 0; i < n; ++i) {
        if (static_cast<unsigned>(keep[i]) > from) close_range_of(from, static_cast<unsigned>(keep[i]) - 1);
        from = static_cast<unsigned>(keep[i]) + 1;
    }
    close_range_of(from, ~0U);
}

// The old executable back under its name: 0 or the errno.
int put_back_raw(const WatchPlan& p) {
    // With a kept copy, rename puts it back over the new file in one step. Without one there was
    // no old file, so the new file is removed; ENOENT counts as done.
    if (p.has_kept) return ::rename(p.kept.c_str(), p.exe.c_str()) == 0 ? 0 : errno;
    return ::unlink(p.exe.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

// Starts the new launcher; gives its pid, or minus the errno.
pid_t start_new_launcher(const WatchPlan& p) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return -errno;
    const pid_t pid = ::_Fork();
    if (pid < 0) {
        const int e = errno;
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        return -e;
    }
    if (pid == 0) {
        // What every program the launcher starts gets: default SIGPIPE and
        // SIGXFSZ, no blocked signals.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::sigaction(SIGXFSZ, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(p.exe.c_str(), p.argv.data(), p.envp.data());
        const int e = errno;
        while (::write(err_pipe[1], &e, sizeof e) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    int e = 0;
    ssize_t n;
    do {
        n = ::read(err_pipe[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return -e;
    }
    return pid;
}

void say_ended(const WatchPlan& p, const WatchReport& r) {
    char num[24], sig[24];
    std::string_view how = "its status is unknown";
    std::string_view a, b, c;
    if (r.status_known && WIFEXITED(r.status)) {
        a = "exit status ";
        b = decimal(num, WEXITSTATUS(r.status));
    } else if (r.status_known && WIFSIGNALED(r.status)) {
        a = "killed by signal ";
        b = decimal(sig, WTERMSIG(r.status));
        const char* name = ::sigdescr_np(WTERMSIG(r.status));
        if (name) c = name;
    } else if (r.status_known) {
        a = "status ";
        b = decimal(num, r.status);
    }
    if (!a.empty()) how = {};
    const std::string_view sep = c.empty() ? "" : ", ";
    if (r.back_error == 0) {
        say({p.line_head, how, a, b, sep, c, p.line_back});
    } else {
        const char* why = ::strerrordesc_np(r.back_error);
        say({p.line_head, how, a, b, sep, c, p.line_not_back, why ? why : "unknown error"});
        say({"\n"});
    }
}

[[noreturn]] void watcher_main(const WatchPlan& p) {
    ::setsid();  // out of this launcher's process group: what ends the group leaves it
    // Inherited handlers are reset to the default, while signals the launcher ignores stay
    // ignored. The calls for SIGKILL and SIGSTOP fail and change nothing.
    struct sigaction act {};
    act.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(s, &act, nullptr);
    }
    act.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &act, nullptr);  // a report to a launcher that is gone fails instead
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // This also closes the watcher's copies of the word pipe's write end and the reports pipe's
    // read end, inherited through fork. Without that, the read below would never see end of file
    // when the parent ends.
    close_all_but({p.word, p.reports, p.lock});

    char word = 0;
    ssize_t n;
    do {
        n = ::read(p.word, &word, 1);
    } while (n < 0 && errno == EINTR);
    // The parent gave the update up, so nothing is started.
    if (n == 1 && word == kGivenUp) ::_exit(0);
    if (n != 1 || word != kPlaced) {
        // This launcher ended before it said whether the new file is in
        // place: the file under the name tells.
        struct stat st;
        // The old executable is still under its name, so the update never happened; only the kept
        // copy is removed.
        if (::lstat(p.exe.c_str(), &st) == 0 && FileId{st.st_dev, st.st_ino} == p.old_exe) {
            if (p.has_kept) ::unlink(p.kept.c_str());
            ::_exit(0);
        }
        // No file under the name at all: the old one is put back, if it was kept.
        if (::lstat(p.exe.c_str(), &st) != 0) {
            put_back_raw(p);
            ::_exit(0);
        }
        // The new file is in place: it is started and watched as usual.
    }

    WatchReport r;
    const pid_t pid = start_new_launcher(p);
    // The time the new launcher has to prove itself starts once it has been started.
    const int64_t deadline = monotonic_ns() + p.span_ns;
    if (pid < 0) {
        r.kind = WatchReport::not_started;
        r.error = -pid;
        r.back_error = put_back_raw(p);
        send_report(p.reports, r);
        ::_exit(0);
    }
    r.kind = WatchReport::started;
    r.pid = pid;
    send_report(p.reports, r);

    // The started report is already sent; the next report starts from empty fields.
    r = WatchReport{};
    for (;;) {
        int st = 0;
        // Checks every 10 ms without blocking until the deadline. A waitpid error other than EINTR
        // counts as an end with an unknown status.
        const pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w < 0 && errno == EINTR) continue;
        if (w == pid || w < 0) {
            r.kind = WatchReport::ended;
            r.status = st;
            r.status_known = w == pid;
            break;
        }
        const int64_t left = deadline - monotonic_ns();
        if (left <= 0) {
            r.kind = WatchReport::lives;
            break;
        }
        nap_ns(std::min<int64_t>(left, 10000000));
    }
    if (r.kind == WatchReport::lives) {
        // The new launcher has lived past the deadline, so the old copy is no longer needed.
        if (p.has_kept) ::unlink(p.kept.c_str());
        send_report(p.reports, r);
        ::_exit(0);
    }
    r.back_error = put_back_raw(p);
    if (!send_report(p.reports, r)) say_ended(p, r);  // nobody else is left to tell it
    ::_exit(0);
}

}  // namespace

std::optional<FileId> file_id(const std::filesystem::path& p) {
    struct stat st;
    // lstat gives the identity of a link itself, not of its target; this matches the lstat checks
    // in watcher_main.
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Both pipes are close-on-exec so the new launcher inherits neither. On every early return the Fd
// objects close the descriptors opened so far. After a successful fork the parent keeps only the
// word write end and the report read end; its copies of the other two ends close when this
// returns, so the parent sees end of file once the watcher exits.
Result<Watcher> start_watcher(WatchPlan& p, int lock_fd) {
    int word[2], reports[2];
    if (::pipe2(word, O_CLOEXEC) != 0) return Err(os_error(errno));
    Fd word_r(word[0]), word_w(word[1]);
    if (::pipe2(reports, O_CLOEXEC) != 0) return Err(os_error(errno));
    Fd reports_r(reports[0]), reports_w(reports[1]);
    p.word = word_r.get();
    p.reports = reports_w.get();
    p.lock = lock_fd;
    // No fork handlers: the watcher makes only system calls.
    const pid_t pid = ::_Fork();
    if (pid < 0) return Err(os_error(errno));
    if (pid == 0) watcher_main(p);
    // The watcher's pid is kept so reap can collect it.
    return Watcher{pid, std::move(word_w), std::move(reports_r)};
}

// One byte is below PIPE_BUF, so it is written whole; the write is retried only when a signal
// interrupts it.
void tell(const Watcher& w, char word) {
    while (::write(w.word.get(), &word, 1) < 0 && errno == EINTR) {
    }
}

// Waits for one report until `deadline`; none when the watcher ended first or
// the time passed.
std::optional<WatchReport> next_report(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        using std::chrono::milliseconds;
        // The time left is rounded down to whole milliseconds and clamped to poll's int range, and
        // it becomes 0 once the deadline has passed.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return std::nullopt;
        WatchReport r;
        ssize_t n = ::read(fd, &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        // End of file, when the watcher has ended, or a short read gives none.
        if (n != static_cast<ssize_t>(sizeof r)) return std::nullopt;
        return r;
    }
}

// With wait false, the process is collected only if it has already ended.
void reap(pid_t pid, bool wait) {
    int st;
    while (::waitpid(pid, &st, wait ? 0 : WNOHANG) < 0 && errno == EINTR) {
    }
}

// Exit code 3 gives "exit status 3"; SIGKILL gives "killed by signal 9" followed by the system's
// description when one exists.
std::string how_it_ended(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = ::sigdescr_np(WTERMSIG(status));
        return "killed by signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(", ") + name : "");
    }
    return "status " + std::to_string(status);
}

}  // namespace sorvel::update_watch
