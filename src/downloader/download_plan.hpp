#pragma once
// Planning a game download: one package's index read and its files checked
// in the game folder, giving what is to be fetched, within the bounds of
// download_limits.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/http_client.hpp"
#include "common/result.hpp"
#include "downloader/package_index.hpp"
#include "downloader/section_spool.hpp"

namespace sorvel {

struct PackageInfo {
    const char* suffix;
    const char* label;
};
inline constexpr PackageInfo kPackages[] = {{"", "Core"}, {"/Tracks", "Tracks"}, {"/en", "Speech"}};

// A listed file that has to be fetched.
struct FileToFetch {
    IndexFileEntry entry;
    std::filesystem::path folder;
    std::filesystem::path dest;
    std::string refusal;  // non-empty: never written, fails with this text
};

// The work of one package that has something to fetch.
struct PackageWork {
    std::string url;
    uint64_t section_size = 0;
    std::vector<FileToFetch> files;  // index order
    std::vector<uint32_t> sections;  // ascending, no repeats
    SpooledSections store;           // filled by the section phase
};

// What the packages planned so far take, against the run's bounds.
struct PlanTotals {
    std::size_t sections = 0;
    uint64_t bytes = 0;
    std::set<std::filesystem::path> folders;  // of listed files, to sweep of dead runs' leftovers
};

// Reads one package's index and checks its files, sending E2 and the E3
// events. Gives the package's work, nothing when nothing needs fetching or
// the index is not offered, or the run's error text.
Result<std::optional<PackageWork>> plan_package(AppHandle& app, const http::Client& client, const std::string& base,
                                                const PackageInfo& pkg, const std::filesystem::path& game,
                                                PlanTotals& totals);

}  // namespace sorvel
