#pragma once
// Progress events of the game-file commands ("download-progress",
// "verify-progress") and the periodic reporter of long phases.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/runtime.hpp"

namespace sorvel {

inline constexpr std::string_view DOWNLOAD_PROGRESS_EVENT = "download-progress";
inline constexpr std::string_view VERIFY_PROGRESS_EVENT = "verify-progress";

// Periods of the progress reporters.
inline constexpr std::chrono::milliseconds DOWNLOAD_REPORT_PERIOD{200};
inline constexpr std::chrono::milliseconds EXTRACTION_REPORT_PERIOD{100};

struct DownloadEvent {
    std::string status;  // "verifying", "downloading", "extracting", "completed"
    std::string file_name;  // a progress line, not necessarily a file name
    uint32_t current_file = 0;
    uint32_t total_files = 0;
    uint64_t downloaded_bytes = 0;
    uint64_t total_bytes = 0;
    uint64_t speed = 0;  // bytes per second
    uint64_t eta = 0;    // seconds
    std::optional<std::string> error;  // always written, null when absent
};
// An event of a counted step ("verifying", "completed"): the line and the
// count, no bytes.
DownloadEvent step_event(std::string status, std::string line, uint32_t current, uint32_t total);

struct VerifyEvent {
    std::string status;  // "scanning", "repairing", "completed"
    std::string current_file;
    uint32_t current_index = 0;
    uint32_t total_files = 0;
    uint32_t corrupted_count = 0;
};

// Compact JSON with the keys in record order. Text that is not valid UTF-8
// is written with U+FFFD in place of the bad bytes.
std::string to_json(const DownloadEvent& ev);
std::string to_json(const VerifyEvent& ev);

// Sends the event to every listener; a delivery failure is ignored.
void emit_download(AppHandle& app, const DownloadEvent& ev);
void emit_verify(AppHandle& app, const VerifyEvent& ev);

struct ProgressRate {
    uint64_t speed = 0;
    uint64_t eta = 0;
};

// speed = bytes / elapsed once more than half a second has passed (else 0);
// eta = (remaining_base - bytes) / speed when speed > 0 and remaining_base >
// bytes (else 0). Both truncated and capped at the u64 maximum.
ProgressRate progress_rate(uint64_t bytes, double elapsed_seconds, uint64_t remaining_base);

// Reports a phase while it runs: a task that, until stop(), sleeps `period`,
// reads the bytes counter, works out speed and eta and sends the event that
// `build` makes from them. The phase starts when the reporter is made.
class ProgressReporter {
public:
    using BuildEvent = std::function<DownloadEvent(uint64_t speed, uint64_t eta)>;
    using ReadCounter = std::function<uint64_t()>;

    ProgressReporter(AppHandle& app, std::chrono::milliseconds period, uint64_t remaining_base, BuildEvent build,
                     ReadCounter bytes);
    // For phases whose remaining base still grows while they run.
    ProgressReporter(AppHandle& app, std::chrono::milliseconds period, ReadCounter remaining_base, BuildEvent build,
                     ReadCounter bytes);
    ~ProgressReporter();  // stops
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    // Clears the running flag and waits until the task has ended: nothing it
    // sends comes after this returns. A sleep under way is cut short and its
    // event still sent, so the last counts are reported. Idempotent.
    void stop();

private:
    void run();

    AppHandle& app_;
    const std::chrono::milliseconds period_;
    const std::chrono::steady_clock::time_point start_;
    ReadCounter remaining_base_;
    BuildEvent build_;
    ReadCounter bytes_;
    std::atomic<bool> running_{true};
    std::mutex m_;
    std::condition_variable cv_;
    rt::Task<void> task_;
};

}  // namespace sorvel
