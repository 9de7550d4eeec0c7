// plugin:shell|... - opening web, mail and phone addresses in their default
// application. No program may be run.
#include "framework/external_open.hpp"
#include "framework/host.hpp"
#include "framework/open_rules.hpp"
#include "framework/plugin.hpp"
#include "framework/plugins/args.hpp"

namespace sorvel::fw {

Plugin shell_plugin() {
    Plugin p{"shell", {}};
    p.commands["open"] = [](PluginCall& c) {
        auto path = args::text(c, "path");
        if (!path) return c.reply->reject(path.error());
        auto with = args::optional_text(c, "with");
        if (!with) return c.reply->reject(with.error());
        if (*with) return c.reply->reject("opening with a named program is not allowed: " + **with);
        if (!shell_open_allowed(*path))
            return c.reply->reject("Not allowed to open path " + *path +
                                   ": only mailto:, tel:, http:// and https:// addresses may be opened");
        NativeWindow* w = c.host.window(c.window_label);
        auto s = open_external(*path, w ? w->gtk_window() : nullptr);
        if (!s) return c.reply->reject(s.error());
        c.reply->resolve("null");
    };
    p.commands["execute"] = [](PluginCall& c) {
        auto it = c.args.find("program");
        std::string program = it != c.args.end() && it->is_string() ? it->get<std::string>() : "";
        c.reply->reject("program not allowed on the configured shell scope: " + program);
    };
    return p;
}

}  // namespace sorvel::fw
