#pragma once
// The watch over a new launcher's first second: a process forked from the
// running launcher that starts the new one as its own child and watches it,
// so neither depends on the old launcher living on. Forked from a process
// with many threads, it makes only system calls until it ends: whatever it
// needs is made before the fork.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace sorvel::update_watch {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The file at `p` itself (a link is not followed); none when there is none.
std::optional<FileId> file_id(const std::filesystem::path& p);

// What the watcher tells this launcher, in one write each.
struct WatchReport {
    enum Kind : int32_t { started = 1, not_started, lives, ended };
    int32_t kind = 0;
    int32_t pid = 0;           // started: the new launcher
    int32_t error = 0;         // not_started: why (errno)
    int32_t status = 0;        // ended: its wait status
    int32_t status_known = 0;  // ended: 0 when it could not be waited for
    int32_t back_error = 0;    // not_started, ended: errno of putting the old one back, 0 when it is back
};

// This launcher's word to the watcher once the new file is (or is not) in place.
constexpr char kPlaced = 'c', kGivenUp = 'x';

struct WatchPlan {
    std::string exe, kept;
    bool has_kept = false;
    FileId old_exe;                       // the file at `exe` before the install
    std::vector<std::string> env_store;   // the launcher's environment
    std::vector<char*> envp, argv;
    int64_t span_ns = 0;
    int word = -1;     // read end: this launcher's word
    int reports = -1;  // write end: the watcher's reports
    int lock = -1;     // the folder's lock, -1 when none
    // The line the watcher writes itself when this launcher is gone.
    std::string line_head, line_back, line_not_back;
};

// The watcher, seen from this launcher.
struct Watcher {
    pid_t pid = -1;
    UniqueFd word;     // write end
    UniqueFd reports;  // read end
};

// Forks the watcher; it waits for this launcher's word (`tell`) before it
// starts the new launcher. `lock_fd` (the folder's lock, or -1) stays open in it.
Result<Watcher> start_watcher(WatchPlan& p, int lock_fd);

void tell(const Watcher& w, char word);

// Waits for one report until `deadline`; none when the watcher ended first or
// the time passed.
std::optional<WatchReport> next_report(int fd, std::chrono::steady_clock::time_point deadline);

void reap(pid_t pid, bool wait);

// "exit status N", "killed by signal N, NAME" or "status N".
std::string how_it_ended(int status);

}  // namespace sorvel::update_watch
