#pragma once
// Undoing a mod installation in a game folder: the links listed in `.links`
// go, backups ("<name>.orig") are put back, the mod loader's files go.
// Nothing outside the game folder is removed or renamed.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

struct LinkEntry {
    std::string path;  // as written, relative to the game folder
    int kind = 0;      // 0: a file or a link to one; 1: a folder or a link to one
};

// The usable lines of a `.links` text: LF-separated (a CR before the LF
// dropped), tab-separated fields, at least two, the second a decimal 0 or 1
// (sign allowed). Other lines are skipped.
std::vector<LinkEntry> parse_links(std::string_view text);

// Renames every "<name>.orig" in the folder and below it over "<name>".
// Folder links are followed while they stay inside the folder; each folder
// is walked once, so link cycles end. Failures are passed over.
void restore_orig_files(const std::filesystem::path& folder);

// The whole clean-up; creates "scripts" at the end. Never fails. Calls are
// serialised: the page and the game-exit watcher may call it at once.
void clean_mods(const std::string& game_path);

}  // namespace sorvel
