#pragma once
// What a test may change in the whole process and must give back: the
// environment, the working folder, the umask, the resource limits, the
// signal mask and the signal dispositions.
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvel::testkit {

// Sets or removes environment variables for one scope; the old values come
// back when it ends (also when an assertion returns early).
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard();
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Changes the working folder for one scope.
class CwdGuard {
public:
    explicit CwdGuard(const std::string& to);
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;
    ~CwdGuard();

private:
    std::string old_;
};

// A picture of the process-wide state; restore() puts it back.
struct ProcessState {
    std::map<std::string, std::string> env;
    std::string cwd;
    unsigned umask = 0;
    std::vector<std::pair<int, rlimit>> limits;
    sigset_t mask{};  // of the calling thread
    std::vector<std::pair<int, struct sigaction>> actions;

    static ProcessState take();
    // What differs from `before`, one line each; empty when nothing does.
    std::vector<std::string> changes_since(const ProcessState& before) const;
    void restore() const;
};

// Fails every test that leaves the process-wide state changed, names what
// changed and puts it back, so that the tests after it start clean.
void install_process_state_check();

}  // namespace sorvel::testkit
