#pragma once
// Security-scanner exclusions for the launcher and game folders, through
// PowerShell.
#include <string>

#include "commands/firewall.hpp"
#include "common/result.hpp"

namespace sorvel {

Status check_defender_api();
Result<LauncherGamePresence> check_defender_exclusions(const std::string& game_path);
Status add_defender_exclusions(const std::string& game_path, const std::string& which);
Status remove_defender_exclusions(const std::string& game_path, const std::string& which);

// The same with a given launcher folder.
Result<LauncherGamePresence> check_defender_exclusions_for(const std::string& launcher_dir,
                                                           const std::string& game_path);
Status change_defender_exclusions_for(bool add, const std::string& launcher_dir, const std::string& game_path,
                                      const std::string& which);

// Whether the exclusion list (one path a line) holds `folder` as a whole
// path, in any letter case and with or without a trailing separator.
bool exclusion_listed(const std::string& list, const std::string& folder);

}  // namespace sorvel
