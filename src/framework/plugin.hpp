#pragma once
// Plug-ins: named groups of page commands "plugin:<family>|<command>".
// Every call has passed the access check before its command runs.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/command.hpp"
#include "framework/acl.hpp"

namespace sorvel::fw {

class Host;

struct PluginCall {
    std::string key;  // "plugin:dialog|open"
    nlohmann::json args;
    std::string window_label;  // the calling window
    Access access;             // scopes of the grants that matched
    std::shared_ptr<ReplyChannel> reply;
    Host& host;
};

// Runs on the main thread; replies now or later, from any thread.
using PluginCommand = std::function<void(PluginCall& call)>;

struct Plugin {
    std::string family;
    std::map<std::string, PluginCommand, std::less<>> commands;
};

// The plug-ins an application may register.
Plugin http_plugin();
Plugin process_plugin();
Plugin fs_plugin();
Plugin dialog_plugin();
Plugin shell_plugin();
Plugin opener_plugin();

// Built in: app, event, path and window.
std::vector<Plugin> core_plugins();

}  // namespace sorvel::fw
