/*
 * Gathers the four built-in plugins, each from its own factory, into one list.
 */
#include "framework/plugin.hpp"

namespace sorvel::fw {

Plugin app_plugin();
Plugin event_plugin();
Plugin path_plugin();
Plugin window_plugin();

std::vector<Plugin> core_plugins() { return {app_plugin(), event_plugin(), path_plugin(), window_plugin()}; }

}  // namespace sorvel::fw
