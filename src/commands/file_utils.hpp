#pragma once
// Small file commands for the page: existence, a recursive listing, MD5 of
// a file or a text, reading and writing a text file, and the removal of a
// game folder's server-mod folders.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace sorvel {

// True when the path's metadata can be read, links followed.
bool check_file_exists(const std::string& path);

// A settings file is a few KiB; a larger file is refused before it is read.
inline constexpr uint64_t kMaxSettingsFileBytes = uint64_t{16} << 20;
// Entries (files, folders, links) one listing may meet; a game folder holds
// some thousands.
inline constexpr std::size_t kMaxListedEntries = std::size_t{1} << 17;

// Paths of every entry below `directory` that is not a folder, relative to
// it, in the file system's order. Folder links are followed wherever they
// are met, so a folder reached through two links is listed under both; a
// link back to a folder of the path being walked (device and inode) is a
// loop and is passed over. Fan-outs of links end at the bound of entries.
Result<std::vector<std::string>> list_game_files(const std::string& directory);
// The same with another bound on the entries met.
Result<std::vector<std::string>> list_game_files(const std::string& directory, std::size_t max_entries);

// 32 lower-case hexadecimal digits.
Result<std::string> hash_file_md5(const std::string& path);
std::string hash_string_md5(const std::string& input);

Result<std::string> read_settings_file(const std::string& path);
// Replaces the file whole through a temporary file beside it.
Status write_settings_file(const std::string& path, const std::string& content);

// Removes `MODS` and `.data` in the game folder.
Status remove_server_mods(const std::string& game_path);

}  // namespace sorvel
