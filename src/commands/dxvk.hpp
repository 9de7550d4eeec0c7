#pragma once
// DXVK in the game folder: its state, its installation through a PowerShell
// script, and its removal.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace sorvel {

struct DxvkStatus {
    bool installed = false;
    std::optional<std::string> version;
};
nlohmann::ordered_json dxvk_status_json(const DxvkStatus& s);

DxvkStatus check_dxvk(const std::string& game_path);

// The installation script for a game folder; refused for a folder name that
// cannot be placed in a PowerShell literal.
Result<std::string> dxvk_install_script(const std::string& game_path);
// Runs the script; nothing or its error text.
Status install_dxvk_sync(const std::string& game_path);
// The same on the blocking pool; "Task panic: {}" when that job fails.
Status install_dxvk(const std::string& game_path);

// Puts the backed-up library back, or removes the library when the marker
// says the launcher installed it; then removes the marker.
Status remove_dxvk(const std::string& game_path);

}  // namespace sorvel
