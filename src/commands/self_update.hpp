#pragma once
// Self-update: the update manifest, the offer, the download of the offered
// executable into a private folder, and its installation over the running
// launcher.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/app_handle.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace sorvel {

struct UpdateInfo {
    std::string version;
    std::string exe;
    std::string publish_date;
    std::string product_name;
};
// {version, exe, publishDate, productName}
nlohmann::ordered_json update_info_json(const UpdateInfo& info);

struct LatestJsonRemote {
    struct Windows {
        std::string exe;
    };
    struct Linux {
        std::optional<std::string> appimage;
        std::optional<std::string> deb;
    };
    std::string version;
    std::optional<Windows> windows;
    std::optional<Linux> linux;
    std::string publish_date;
    std::string product_name;
};

// The JSON reader's description when the document is no manifest.
Result<LatestJsonRemote> parse_update_manifest(std::string_view json);

// Whether `offered` is strictly greater than `own`, compared over their first
// three dot-separated numbers (a piece that is no number counts as 0).
bool is_newer_version(std::string_view offered, std::string_view own);

// The offer a manifest makes to this launcher: the Linux executable, else the
// Linux package, when its version is newer; otherwise none.
std::optional<UpdateInfo> update_offer(const LatestJsonRemote& manifest, std::string_view own_version);

// Reads "<update host>/latest.json" and answers the offer or none.
Result<std::optional<UpdateInfo>> check_for_updates();

// Downloads "<update host>/<exeName>" into a folder of its own below the
// system temporary folder and answers the saved file's path. The launcher
// remembers that file: it is the only one install_update puts in place.
Result<std::string> download_update(const std::string& exe_name);

// The file the last successful download_update saved, if any.
std::optional<std::filesystem::path> downloaded_update();
// Forgets it (tests start from a launcher that downloaded nothing).
void forget_downloaded_update();

class InstallClaim;

// The new launcher during its first second. A watcher of its own, a process
// that outlives this one, started it and watches it through that second: when
// the new launcher still runs then, the watcher removes the old executable
// kept beside it; when it has ended, the watcher puts the old one back. So a
// launcher ended at any moment of its install leaves a whole one in place.
class NewLauncherWatch {
public:
    NewLauncherWatch(std::filesystem::path exe, pid_t watcher, pid_t launcher, int answers,
                     std::chrono::steady_clock::duration span, std::unique_ptr<InstallClaim> claim);
    NewLauncherWatch(const NewLauncherWatch&) = delete;
    NewLauncherWatch& operator=(const NewLauncherWatch&) = delete;
    ~NewLauncherWatch();  // waits for the watcher's answer if nobody asked

    // Waits for the watcher's answer. True when the new launcher still ran
    // after its first second (the kept old file is gone). False when it ended
    // during it (the old file is back, and why is logged on standard error),
    // or when the watcher gave no answer within a minute after that second.
    // Another install may start once it has answered; later calls give the
    // same answer.
    bool lives();
    pid_t pid() const { return launcher_; }

private:
    bool answer();
    std::filesystem::path exe_;
    pid_t watcher_, launcher_;
    int answers_;
    std::chrono::steady_clock::time_point deadline_;
    std::unique_ptr<InstallClaim> claim_;
    std::optional<bool> lives_;
};

// Starts the thread that waits for the watch's answer and then, when the new
// launcher lives, ends this process. The thread ends with that answer; one
// runs at a time.
using ExitScheduler = std::function<Status(std::shared_ptr<NewLauncherWatch>)>;
ExitScheduler exit_after_one_second(std::shared_ptr<AppHandle> app);
// Waits until the thread exit_after_one_second started has ended, when this
// process goes on.
void join_exit_thread();

// Puts the downloaded file in place of the running executable, starts it and
// schedules the end of this process. The path the page names is not used:
// only the launcher's own download is installed. The file must be a whole
// executable for this machine; the old executable is kept until the new one
// has lived through its first second. One install at a time: another is
// refused while one is under way, in this launcher or in another one of the
// same folder.
Status install_update(const ExitScheduler& schedule_exit);
// The same over the executable at `exe`; `first_second` is how long the new
// one must live (tests that wait for an end give more).
Status install_downloaded_update(const std::filesystem::path& exe, const ExitScheduler& schedule_exit,
                                 std::chrono::steady_clock::duration first_second = std::chrono::seconds(1));

// At start-up: removes the old executable that an install kept beside `exe`
// (and the temporary files of writers that died there), unless an install's
// watch is still under way. What is left is an install that was cut short.
void drop_kept_launcher(const std::filesystem::path& exe);
// The same beside the running executable.
void drop_kept_launcher();

}  // namespace sorvel
