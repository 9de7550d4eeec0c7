// plugin:http|... - the page gets no HTTP client of its own: no address is in
// its scope, so every fetch is refused.
#include "framework/plugin.hpp"

namespace sorvel::fw {

Plugin http_plugin() {
    Plugin p{"http", {}};
    p.commands["fetch"] = [](PluginCall& c) {
        std::string url;
        auto cfg = c.args.find("clientConfig");
        if (cfg != c.args.end() && cfg->is_object()) {
            auto u = cfg->find("url");
            if (u != cfg->end() && u->is_string()) url = u->get<std::string>();
        }
        c.reply->reject("url not allowed on the configured scope: " + url);
    };
    return p;
}

}  // namespace sorvel::fw
