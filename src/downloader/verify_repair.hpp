#pragma once
// Verification of an installed game folder against the CDN's checksum list of
// the unpacked tree, and repair of the files found bad.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/http_client.hpp"
#include "common/result.hpp"
#include "downloader/checksum_list.hpp"

namespace sorvel {

// The normalised paths of every listed file that is missing, unreadable or
// different, in list order.
Result<std::vector<std::string>> verify_game_files(AppHandle& app, const std::string& cdn_url,
                                                   const std::string& game_path);

// Downloads each listed path again from the unpacked tree.
Status repair_game_files(AppHandle& app, const std::string& cdn_url, const std::string& game_path,
                         const std::vector<std::string>& corrupted_files);

// ---- parts, exposed for tests ----

Result<std::vector<std::string>> verify_package(AppHandle& app, const http::Client& client, const std::string& label,
                                                const std::string& base, const std::filesystem::path& game);

// processors: as the system reports it, 0 when unknown; at most min(P, 4)
// downloads run at once (4 when unknown).
Status repair_package(AppHandle& app, const http::Client& client, const std::string& base,
                      const std::filesystem::path& game, const std::vector<std::string>& paths, unsigned processors);

// The path with characters that would change a URL's meaning percent-encoded
// ("/" kept).
std::string encode_url_path(std::string_view path);

}  // namespace sorvel
