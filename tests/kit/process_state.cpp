/*
 * Snapshots process-wide state that a test could leave changed: the environment, the working
 * folder, the umask, the listed resource limits, the calling thread's signal mask and the signal
 * handlers. It describes the difference between two snapshots and can put one back. A gtest
 * listener snapshots as each test starts, compares when it ends, reports any change as a failure
 * and restores the earlier state. EnvGuard and CwdGuard undo their own changes in their
 * destructors.
 */
#include "kit/process_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace sorvel::testkit {

// Saved values are put back newest first, so a name set twice ends with the value it had before
// the guard. Example: A unset, set A=1, then set A=2 saves (A, none) and (A, "1"); restoring sets
// A=1, then unsets A.
EnvGuard::~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

// old_ is read before the change. The destructor ignores failure, for instance if that folder is
// gone.
CwdGuard::CwdGuard(const std::string& to) : old_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(to);
}

CwdGuard::~CwdGuard() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

namespace {

constexpr std::array kLimits = {RLIMIT_FSIZE, RLIMIT_NOFILE, RLIMIT_CORE,  RLIMIT_AS,
                                RLIMIT_DATA,  RLIMIT_STACK,  RLIMIT_NPROC, RLIMIT_CPU};

const char* limit_name(int which) {
    switch (which) {
        case RLIMIT_FSIZE: return "RLIMIT_FSIZE";
        case RLIMIT_NOFILE: return "RLIMIT_NOFILE";
        case RLIMIT_CORE: return "RLIMIT_CORE";
        case RLIMIT_AS: return "RLIMIT_AS";
        case RLIMIT_DATA: return "RLIMIT_DATA";
        case RLIMIT_STACK: return "RLIMIT_STACK";
        case RLIMIT_NPROC: return "RLIMIT_NPROC";
        default: return "RLIMIT_CPU";
    }
}

void* handler_of(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(a.sa_sigaction) : reinterpret_cast<void*>(a.sa_handler);
}

}  // namespace

ProcessState ProcessState::take() {
    ProcessState s;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) s.env.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    std::error_code ec;
    s.cwd = std::filesystem::current_path(ec).string();
    if (ec) s.cwd = "(gone: " + ec.message() + ")";
    // The umask can only be read by setting it, so 022 is set and the old mask is put back at
    // once.
    const mode_t m = ::umask(022);
    ::umask(m);
    s.umask = m;
    // Limits are kept in kLimits order; a limit getrlimit cannot read is left out.
    for (int which : kLimits) {
        rlimit r{};
        if (::getrlimit(which, &r) == 0) s.limits.emplace_back(which, r);
    }
    ::pthread_sigmask(SIG_SETMASK, nullptr, &s.mask);
    // SIGKILL and SIGSTOP are skipped because their actions cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction a{};
        if (::sigaction(sig, nullptr, &a) == 0) s.actions.emplace_back(sig, a);
    }
    return s;
}

// Produces one line per difference. Limits and signal actions are compared by position, up to the
// shorter list. Handlers are compared only by address, so a change to only flags or sa_mask is not
// reported.
std::vector<std::string> ProcessState::changes_since(const ProcessState& before) const {
    std::vector<std::string> out;
    for (auto& [k, v] : before.env) {
        auto it = env.find(k);
        if (it == env.end())
            out.push_back("environment: " + k + " was removed (it was \"" + v + "\")");
        else if (it->second != v)
            out.push_back("environment: " + k + " is \"" + it->second + "\" (it was \"" + v + "\")");
    }
    for (auto& [k, v] : env)
        if (!before.env.count(k)) out.push_back("environment: " + k + "=\"" + v + "\" was added");
    if (cwd != before.cwd) out.push_back("working folder: " + cwd + " (it was " + before.cwd + ")");
    if (umask != before.umask)
        out.push_back("umask: " + std::to_string(umask) + " (it was " + std::to_string(before.umask) + ")");
    for (std::size_t i = 0; i < limits.size() && i < before.limits.size(); ++i) {
        auto& [which, now] = limits[i];
        auto& was = before.limits[i].second;
        if (now.rlim_cur != was.rlim_cur || now.rlim_max != was.rlim_max)
            out.push_back(std::string(limit_name(which)) + ": " + std::to_string(now.rlim_cur) + "/" +
                          std::to_string(now.rlim_max) + " (it was " + std::to_string(was.rlim_cur) + "/" +
                          std::to_string(was.rlim_max) + ")");
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&mask, sig) != sigismember(&before.mask, sig))
            out.push_back(std::string("signal mask: ") + strsignal(sig) + (sigismember(&mask, sig) ? " blocked" : " unblocked"));
    }
    for (std::size_t i = 0; i < actions.size() && i < before.actions.size(); ++i) {
        if (handler_of(actions[i].second) != handler_of(before.actions[i].second))
            out.push_back(std::string("signal disposition of ") + strsignal(actions[i].first) + " changed");
    }
    return out;
}

// Takes a fresh snapshot to find what to undo. It unsets added variables and sets missing or
// changed ones. Failures to change folder or set limits are ignored. Signal actions are
// reinstalled only where the handler differs.
void ProcessState::restore() const {
    const ProcessState now = take();
    for (auto& [k, v] : now.env)
        if (!env.count(k)) ::unsetenv(k.c_str());
    for (auto& [k, v] : env) {
        auto it = now.env.find(k);
        if (it == now.env.end() || it->second != v) ::setenv(k.c_str(), v.c_str(), 1);
    }
    if (now.cwd != cwd) {
        std::error_code ec;
        std::filesystem::current_path(cwd, ec);
    }
    ::umask(static_cast<mode_t>(umask));
    for (auto& [which, r] : limits) ::setrlimit(which, &r);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    for (std::size_t i = 0; i < actions.size() && i < now.actions.size(); ++i)
        if (handler_of(actions[i].second) != handler_of(now.actions[i].second))
            ::sigaction(actions[i].first, &actions[i].second, nullptr);
}

namespace {

// before_ is overwritten at each test start. restore() runs after the report, so the next test
// starts from the state the failing test began with.
class ProcessStateCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { before_ = ProcessState::take(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        const auto changes = ProcessState::take().changes_since(before_);
        if (changes.empty()) return;
        std::string text = "the test left the process changed (now put back):";
        for (auto& c : changes) text += "\n  " + c;
        ADD_FAILURE() << text;
        before_.restore();
    }
    ProcessState before_;
};

}  // namespace

// gtest's listener list takes ownership of the appended listener.
void install_process_state_check() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
}

}  // namespace sorvel::testkit
