#pragma once
// PLAY: starts the game under Wine, through the local proxy unless asked not
// to, and watches for its end.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace sorvel {

struct LaunchGameArgs {
    std::string game_path;
    std::string server_id;
    std::string server_name;
    std::string server_ip;
    std::string login_token;
    std::string user_id;
    std::optional<std::string> discord_app_id;
    bool close_on_exit = false;
    bool disable_proxy = false;
};

// Replies once the game process has started; the exit watch then reports
// "game-crashed" (exit code not 0) and "game-exited" with the exit code.
Status launch_game(const std::shared_ptr<AppHandle>& app, const LaunchGameArgs& args);

// The mod clean-up the exit watch runs before it reports the end; set once
// at start-up. Until then (and in tests) nothing is cleaned.
using CleanModsHook = std::function<Status(const std::filesystem::path& game_path)>;
void set_clean_mods_hook(CleanModsHook hook);

// With closeOnExit the launcher ends after "game-exited" once the page has
// said it handled the event (game_exit_handled), or after this grace.
inline constexpr std::chrono::milliseconds kExitGrace{5000};
void game_exit_handled();

// Exit code of a game that ended: its status, or 1 for a signal or a failed
// wait.
int exit_code_of(std::optional<int> code, std::optional<int> signal);

}  // namespace sorvel
