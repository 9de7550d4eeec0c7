/*
 * Starts this same executable again as a helper, with pipes on its stdin and stdout, and reads
 * back the one line the helper writes. ServerProcess waits for a "PORT n" line and keeps the write
 * end of the child's stdin open. Closing that end in the destructor is what
 * serve_until_input_closes waits for, and the destructor then reaps the child. peak_of_child
 * closes the child's input at once and parses the "HWM peak start" line that report_peak writes
 * from VmHWM in /proc/self/status.
 */
#include "self_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace bench {

pid_t spawn_self(const std::vector<std::string>& args, int& to_child, int& from_child) {
    int in[2], out[2];
    // O_CLOEXEC keeps every pipe end out of the child; adddup2 gives the child its fds 0 and 1
    // without that flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // /proc/self/exe names this binary however it was started.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> all = {self};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    from_child = out[0];
    return pid;
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args) {
    int from_child;
    pid_ = spawn_self(args, to_child_, from_child);
    std::string line = read_line(from_child);
    ::close(from_child);
    // A child that exits before writing gives an empty line, which fails this check.
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the server process did not start");
    url = "http://127.0.0.1:" + line.substr(5);
}

ServerProcess::~ServerProcess() {
    if (to_child_ >= 0) ::close(to_child_);  // the server ends when its input closes
    int st;
    if (pid_ > 0) ::waitpid(pid_, &st, 0);
}

void serve_until_input_closes(uint16_t port) {
    std::printf("PORT %u\n", port);
    std::fflush(stdout);
    char c;
    // read returns 0 once the parent closes its end.
    while (::read(0, &c, 1) > 0) {
    }
}

uint64_t vm_hwm_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

void report_peak(uint64_t start_kib) {
    std::printf("HWM %llu %llu\n", static_cast<unsigned long long>(vm_hwm_kib()),
                static_cast<unsigned long long>(start_kib));
}

Peak peak_of_child(const std::vector<std::string>& args) {
    int to_child, from_child;
    pid_t pid = spawn_self(args, to_child, from_child);
    ::close(to_child);
    std::string line = read_line(from_child);
    ::close(from_child);
    int st = 0;
    ::waitpid(pid, &st, 0);
    unsigned long long peak = 0, start = 0;
    if (std::sscanf(line.c_str(), "HWM %llu %llu", &peak, &start) != 2)
        throw std::runtime_error("the download process failed");
    return {peak, start};
}

}  // namespace bench
