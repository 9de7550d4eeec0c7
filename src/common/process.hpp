#pragma once
// Outside programs, started directly with an argument list (never through a
// shell): run to the end with captured output, or started with chosen
// standard streams and waited for later.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace sorvel::proc {

// How a program ended. Neither field is set when waiting for it failed.
struct ExitStatus {
    std::optional<int> code;    // ended normally with this exit status
    std::optional<int> signal;  // ended by this signal
    bool success() const { return code && *code == 0; }
};

struct Options {
    // Applied in order on top of the launcher's own environment: a value sets
    // the variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::string> working_dir;
};

struct Output {
    ExitStatus status;
    std::string stdout_bytes;  // as the program wrote them
    std::string stderr_bytes;
    std::string stdout_text() const;  // invalid UTF-8 replaced with U+FFFD
    std::string stderr_text() const;
};

enum class Stream { inherit, null };

// A started program. Wait for it once; a child never waited for stays a
// zombie until the launcher ends.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        pid_ = std::exchange(o.pid_, -1);
        return *this;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Blocks until the program ends. A second call reports a failed wait.
    ExitStatus wait();

private:
    pid_t pid_ = -1;
};

// Runs `program` (looked up on PATH unless it contains a "/") with `args`,
// standard input from /dev/null, and waits for it, capturing both outputs.
// The error is the system's description of why it could not be started.
Result<Output> run(const std::string& program, const std::vector<std::string>& args,
                   const Options& options = {});

// Starts `program` with the given standard streams (input, output and error
// alike) and returns at once.
Result<Child> spawn(const std::string& program, const std::vector<std::string>& args,
                    const Options& options = {}, Stream streams = Stream::inherit);

}  // namespace sorvel::proc
