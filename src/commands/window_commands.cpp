/*
 * Shows the main window if it exists and returns that call's outcome.
 */
#include "commands/window_commands.hpp"

namespace sorvel {

Status show_window(AppHandle& app) {
    auto window = app.window("main");
    if (!window) return {};
    return window->show();
}

}  // namespace sorvel
