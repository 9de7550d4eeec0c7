#pragma once
// Firewall rules for the launcher and the game, through the host's `netsh`.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/result.hpp"

namespace sorvel {

// Which of the launcher's and the game's items are present.
struct LauncherGamePresence {
    bool has_launcher = false;
    bool has_game = false;
};
nlohmann::ordered_json presence_json(const LauncherGamePresence& p);

// `which`: "launcher", "game", or anything else for both, launcher first.
struct Selection {
    bool launcher = false;
    bool game = false;
};
Selection select_items(const std::string& which);

inline constexpr const char* kLauncherRule = "YORV Launcher";
inline constexpr const char* kGameRule = "YORV Game";

// Runs `netsh` with exactly these arguments; "netsh: {}" when it cannot start.
Result<proc::Output> netsh_run(const std::vector<std::string>& args);
Status fw_add_rule(const std::string& name, const std::string& program);
Status fw_delete_rule(const std::string& name);
bool fw_rule_exists(const std::string& name);

Status check_firewall_api();
LauncherGamePresence check_firewall_rules();
Status add_firewall_rules(const std::string& game_path, const std::string& which);
Status add_firewall_rules_for(const std::filesystem::path& launcher_exe, const std::string& game_path,
                              const std::string& which);
Status remove_firewall_rules(const std::string& which);

}  // namespace sorvel
