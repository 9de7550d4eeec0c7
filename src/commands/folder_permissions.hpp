#pragma once
// Whether the launcher can write into its own folder and the game folder.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace sorvel {

struct FolderAccessStatus {
    bool launcher_ok = false;
    bool game_ok = false;
};
nlohmann::ordered_json folder_access_json(const FolderAccessStatus& s);

inline constexpr const char* kProbeFileName = ".yorv_perm_test";

// Writes the probe file "test" into the folder and removes it again. Never
// follows a link at the probe's name, and never truncates a file that has
// other names: such an entry, like any failure to write, answers false.
bool has_write_access(const std::filesystem::path& folder);

Result<FolderAccessStatus> check_folder_permissions(const std::string& game_path);
FolderAccessStatus check_folder_permissions_for(const std::string& launcher_dir, const std::string& game_path);
// Confirms that the path exists and that the current user can be named
// (USERNAME, else the login name); changes nothing.
Status grant_folder_permissions(const std::string& path);
Status fix_folder_permissions(const std::string& game_path);
Status fix_folder_permissions_for(const std::string& launcher_dir, const std::string& game_path);

}  // namespace sorvel
