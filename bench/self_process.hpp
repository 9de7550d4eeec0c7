#pragma once
// The benchmark program started again as a helper of its own: a server
// process for 127.0.0.1, or one run whose peak memory is then its own.
// The helper talks back through one line on its standard output.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Starts this program again with args; its stdin and stdout are pipes.
pid_t spawn_self(const std::vector<std::string>& args, int& to_child, int& from_child);

// Up to the next "\n" (or the end), without it.
std::string read_line(int fd);

// A copy of this program, started with args, that serves until its input
// closes (see serve_until_input_closes); ends with this object.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string>& args);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string url;  // "http://127.0.0.1:<port>"

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
};

// In the server process: tells the port, then returns once the parent
// closes its input.
void serve_until_input_closes(uint16_t port);

// This process's peak resident size so far (VmHWM).
uint64_t vm_hwm_kib();

struct Peak {
    uint64_t peak_kib = 0, start_kib = 0;
};

// In the measured process: its peak now, and before the measured call.
void report_peak(uint64_t start_kib);

// Runs this program again with args and reads the peak it reports; throws
// when it reports none.
Peak peak_of_child(const std::vector<std::string>& args);

}  // namespace bench
