// plugin:app|... - what the page may ask about the application.
#include "framework/host.hpp"
#include "framework/ipc_wire.hpp"
#include "framework/plugin.hpp"

namespace sorvel::fw {

// Each command replies at once with a JSON string from the host context: package version text,
// package name, or configured identifier. No command reads arguments.
Plugin app_plugin() {
    Plugin p{"app", {}};
    p.commands["version"] = [](PluginCall& c) {
        c.reply->resolve(json_string(c.host.context().package.version.text()));
    };
    p.commands["name"] = [](PluginCall& c) { c.reply->resolve(json_string(c.host.context().package.name)); };
    p.commands["identifier"] = [](PluginCall& c) {
        c.reply->resolve(json_string(c.host.context().config.identifier));
    };
    return p;
}

}  // namespace sorvel::fw
