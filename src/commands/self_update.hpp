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

// The new launcher during its first second, with the old executable kept
// beside it until then.
class NewLauncherWatch {
public:
    NewLauncherWatch(std::filesystem::path exe, std::optional<std::filesystem::path> kept, proc::Child child);
    NewLauncherWatch(const NewLauncherWatch&) = delete;
    NewLauncherWatch& operator=(const NewLauncherWatch&) = delete;

    // Waits until the new launcher has run for `span` (the launcher's one
    // second; tests that wait for an end give more). True when it still
    // runs: the kept old file is removed. False when it has ended: the old
    // file is put back in its place, and why is logged on standard error.
    // Called once.
    bool lives(std::chrono::steady_clock::duration span = std::chrono::seconds(1));
    pid_t pid() const { return child_.pid(); }

private:
    std::filesystem::path exe_;
    std::optional<std::filesystem::path> kept_;
    proc::Child child_;
    std::chrono::steady_clock::time_point started_;
};

// Starts the thread that watches the new launcher through its first second
// and then, when it lives, ends this process.
using ExitScheduler = std::function<Status(std::shared_ptr<NewLauncherWatch>)>;
ExitScheduler exit_after_one_second(std::shared_ptr<AppHandle> app);

// Puts the downloaded file in place of the running executable, starts it and
// schedules the end of this process. The path the page names is not used:
// only the launcher's own download is installed. The file must be a whole
// executable for this machine; the old executable is kept until the new one
// has lived through its first second.
Status install_update(const ExitScheduler& schedule_exit);
// The same over the executable at `exe`.
Status install_downloaded_update(const std::filesystem::path& exe, const ExitScheduler& schedule_exit);

}  // namespace sorvel
