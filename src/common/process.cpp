/*
 * Starts outside programs with posix_spawn from a checked program name, argument list and
 * environment. run gives the child /dev/null as input and two close-on-exec pipes for its output
 * and error, then closes its own write ends. It then reads both pipes through poll and only after
 * that reaps the child. spawn gives the child either the launcher's streams or /dev/null for all
 * three, and returns a Child to be waited for later.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/charset.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace sorvel::proc {

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

using Fd = UniqueFd;

struct Pipe {
    Fd read, write;
};

// Both ends are close-on-exec, so only the copies that start places at 0–2 with dup2 (which clears
// that flag) reach the child.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Err(os_error(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Copies the launcher's environment, then applies each override in order: every entry beginning
// "NAME=" is removed, and "NAME=value" is appended when a value is given. With "PATH=/bin"
// inherited, {PATH, "/usr/bin"} leaves one "PATH=/usr/bin" at the end and {PATH, nullopt} leaves
// none.
std::vector<std::string> child_environment(const Options& options) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : options.env) {
        std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& v) { return v.compare(0, prefix.size(), prefix) == 0; });
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The standard streams of the child: a descriptor to place at 0, 1 and 2, or
// -1 to keep the launcher's own.
struct ChildStreams {
    int in = -1, out = -1, err = -1;
};

// Refuses any text holding a NUL byte, since the C strings handed to the system would end there,
// and any variable name that is empty or holds '='. Returns the child's pid, or the system's
// message for the first failing step.
Result<pid_t> start(const std::string& program, const std::vector<std::string>& args,
                    const Options& options, ChildStreams streams) {
    if (has_nul(program)) return Err("program name contains a NUL byte");
    for (const auto& a : args)
        if (has_nul(a)) return Err("argument contains a NUL byte");
    for (const auto& [name, value] : options.env)
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || (value && has_nul(*value)))
            return Err("invalid environment variable name or value");
    if (options.working_dir && has_nul(*options.working_dir)) return Err("working folder contains a NUL byte");

    std::vector<std::string> env = child_environment(options);
    std::vector<char*> envp;
    // posix_spawn takes non-const char*, so every pointer refers into a local copy that lives
    // until the call returns.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    std::string arg0 = program;
    argv.push_back(arg0.data());
    std::vector<std::string> arg_copies = args;
    for (auto& a : arg_copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = posix_spawn_file_actions_init(&actions)) return Err(os_error(e));
    if (int e = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return Err(os_error(e));
    }
    int rc = 0;
    // Keeps the error number of the first failing setup step; later failures cannot overwrite it,
    // and spawning is skipped if any step failed.
    auto step = [&](int e) {
        if (rc == 0) rc = e;
    };
    if (options.working_dir) step(posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str()));
    if (streams.in >= 0) step(posix_spawn_file_actions_adddup2(&actions, streams.in, 0));
    if (streams.out >= 0) step(posix_spawn_file_actions_adddup2(&actions, streams.out, 1));
    if (streams.err >= 0) step(posix_spawn_file_actions_adddup2(&actions, streams.err, 2));
    // File actions run in the order added, so the copies onto 0–2 are made before every descriptor
    // from 3 up is closed in the child, the copied sources included.
    step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
    // The launcher ignores SIGPIPE and SIGXFSZ; its children must not inherit
    // that, and must not inherit the mask of whichever thread starts them
    // either.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&mask);
    step(posix_spawnattr_setsigdefault(&attr, &defaults));
    step(posix_spawnattr_setsigmask(&attr, &mask));
    step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

    pid_t pid = -1;
    if (rc == 0) {
        // A name without '/' is searched for on PATH; "./tool" or "/bin/ls" is used as given.
        bool search = program.find('/') == std::string::npos;
        rc = search ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                    : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Err(os_error(rc));
    return pid;
}

// A pid of 0 or less (a Child already waited for, or never started) gives a status with neither
// field set. Any waitpid failure other than an interruption does the same; interruptions are
// retried.
ExitStatus wait_pid(pid_t pid) {
    if (pid <= 0) return {};
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &st, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return {};
    }
    ExitStatus s;
    // waitpid is not asked about stopped children, so the status is either an exit or a
    // terminating signal and exactly one field is set.
    if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
    return s;
}

Result<Fd> open_null(int flags) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return Err(os_error(errno));
    return Fd(fd);
}

// Reads both pipes to their end, whichever has data, so that neither fills up
// while the other is waited for.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
    char buf[65536];
    // Each pass polls the ends still open, with no timeout, and reads at most one 64 KiB chunk
    // from each ready one. An end is reset and left out of later passes once its read returns 0 or
    // fails with anything but EINTR. A poll failure other than EINTR ends the loop, keeping what
    // was read.
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        Fd* owners[2];
        std::string* sinks[2];
        if (out_fd.get() >= 0) fds[n] = {out_fd.get(), POLLIN, 0}, owners[n] = &out_fd, sinks[n++] = &out;
        if (err_fd.get() >= 0) fds[n] = {err_fd.get(), POLLIN, 0}, owners[n] = &err_fd, sinks[n++] = &err;
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                owners[i]->reset();
            }
        }
    }
}

}  // namespace

std::string Output::stdout_text() const { return charset::to_valid_utf8(std::string_view(stdout_bytes)); }
std::string Output::stderr_text() const { return charset::to_valid_utf8(std::string_view(stderr_bytes)); }

// Taking the pid out first makes a second call see -1 and return an empty status instead of
// waiting again.
ExitStatus Child::wait() { return wait_pid(std::exchange(pid_, -1)); }

Result<Output> run(const std::string& program, const std::vector<std::string>& args, const Options& options) {
    auto in = open_null(O_RDONLY);
    if (!in) return Err(in.error());
    auto out = make_pipe();
    if (!out) return Err(out.error());
    auto err = make_pipe();
    if (!err) return Err(err.error());

    auto pid = start(program, args, options, {in->get(), out->write.get(), err->write.get()});
    // Our copies of the write ends must go, or the reads below never see the end.
    out->write.reset();
    err->write.reset();
    in->reset();
    // The launcher's descriptors are released before the start error is checked, so this happens
    // on both paths.
    if (!pid) return Err(pid.error());

    Output result;
    // Draining comes before waiting: a child that fills a pipe blocks on its next write and would
    // never end while the launcher sat in waitpid.
    drain(out->read, err->read, result.stdout_bytes, result.stderr_bytes);
    result.status = wait_pid(*pid);
    return result;
}

Result<Child> spawn(const std::string& program, const std::vector<std::string>& args, const Options& options,
                    Stream streams) {
    ChildStreams fds;
    Fd in, out;
    // With Stream::inherit all three stay -1, so the child keeps the launcher's streams. With
    // Stream::null, input reads /dev/null, and output and error share one write-only /dev/null
    // descriptor that is released when spawn returns.
    if (streams == Stream::null) {
        auto i = open_null(O_RDONLY);
        if (!i) return Err(i.error());
        auto o = open_null(O_WRONLY);
        if (!o) return Err(o.error());
        in = std::move(*i);
        out = std::move(*o);
        fds = {in.get(), out.get(), out.get()};
    }
    auto pid = start(program, args, options, fds);
    if (!pid) return Err(pid.error());
    return Child(*pid);
}

}  // namespace sorvel::proc
