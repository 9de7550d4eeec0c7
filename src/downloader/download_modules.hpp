#pragma once
// Installs the RuzEvu modules: the files that launcher-modules/modules.json
// on the RuzEvu CDN lists with their SHA-256, directly in the game folder.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace sorvel {

// The manifest: one JSON object of module name -> SHA-256 hex text (a key
// given twice keeps its last value). Errors are the JSON reader's words.
Result<std::map<std::string, std::string>> parse_module_manifest(std::string_view text);

// Fetch when the file is missing, unreadable, or its SHA-256 (lower-case
// hex) is not exactly the listed text.
bool module_needs_download(const std::filesystem::path& file, const std::string& digest);

Status download_ruzevu_modules(AppHandle& app, const std::string& game_path, const std::string& ruzevu_cdn);

}  // namespace sorvel
