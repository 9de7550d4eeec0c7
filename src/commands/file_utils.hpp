#pragma once
// Small file commands for the page: existence, a recursive listing, MD5 of
// a file or a text, reading and writing a text file, and the removal of a
// game folder's server-mod folders.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace sorvel {

// True when the path's metadata can be read, links followed.
bool check_file_exists(const std::string& path);

// Paths of every entry below `directory` that is not a folder, relative to
// it, in the file system's order; folder links are followed, link cycles
// are not walked round.
Result<std::vector<std::string>> list_game_files(const std::string& directory);

// 32 lower-case hexadecimal digits.
Result<std::string> hash_file_md5(const std::string& path);
std::string hash_string_md5(const std::string& input);

Result<std::string> read_settings_file(const std::string& path);
// Replaces the file whole through a temporary file beside it.
Status write_settings_file(const std::string& path, const std::string& content);

// Removes `MODS` and `.data` in the game folder.
Status remove_server_mods(const std::string& game_path);

}  // namespace sorvel
