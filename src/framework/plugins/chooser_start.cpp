/*
 * Chooses where a chooser dialog opens by querying the filesystem for an absolute path. It falls
 * back to `home` when neither the path nor its parent is a folder.
 */
#include "framework/plugins/chooser_start.hpp"

#include <filesystem>
#include <system_error>

namespace sorvel::fw {

ChooserStart chooser_start(std::string_view default_path, bool directory, const std::string& home) {
    namespace fs = std::filesystem;
    fs::path wanted = fs::path(default_path).lexically_normal();
    if (default_path.empty() || !wanted.is_absolute()) return {home, ""};
    if (wanted.has_relative_path() && wanted.filename().empty()) wanted = wanted.parent_path();  // "/a/b/"
    std::error_code ec;
    const fs::file_status st = fs::status(wanted, ec);
    if (fs::is_directory(st)) return {wanted.string(), ""};
    const fs::path parent = wanted.parent_path();
    if (!fs::is_directory(fs::status(parent, ec))) return {home, ""};
    // Only a file chooser preselects, and only an existing entry; a folder chooser opens the
    // parent.
    if (!directory && fs::exists(st)) return {parent.string(), wanted.string()};
    return {parent.string(), ""};
}

}  // namespace sorvel::fw
