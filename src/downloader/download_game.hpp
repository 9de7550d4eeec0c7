#pragma once
// Installs or updates the game in a folder from the game CDN: reads the
// three package indexes, checks every listed file, fetches the sections that
// hold missing or damaged files and writes those files.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace sorvel {

Status download_game(AppHandle& app, const std::string& cdn_url, const std::string& game_path);

struct DownloadTuning {
    // Processor count to size the section requests and the worker pool by;
    // nullopt: ask the system. 0 stands for "cannot be determined".
    std::optional<unsigned> processors;
};
Status download_game(AppHandle& app, const std::string& cdn_url, const std::string& game_path,
                     const DownloadTuning& tuning);

// Section requests a run keeps going at once: min(max(P, 4), 12) for P
// processors (4 when 0), fewer when that many bodies of the largest section
// size would not fit the memory budget.
std::size_t section_transfers(unsigned processors, uint64_t largest_section_size);

}  // namespace sorvel
