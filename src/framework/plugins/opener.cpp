// plugin:opener|open_url - addresses inside the command's URL scope go to the
// default browser.
#include "framework/external_open.hpp"
#include "framework/host.hpp"
#include "framework/open_rules.hpp"
#include "framework/plugin.hpp"
#include "framework/plugins/args.hpp"

namespace sorvel::fw {

Plugin opener_plugin() {
    Plugin p{"opener", {}};
    p.commands["open_url"] = [](PluginCall& c) {
        auto url = args::text(c, "url");
        if (!url) return c.reply->reject(url.error());
        auto with = args::optional_text(c, "with");
        if (!with) return c.reply->reject(with.error());
        if (*with) return c.reply->reject("opening with a named program is not allowed: " + **with);
        if (has_unsafe_chars(*url) || !scope_allows(c.access.scopes, "url", *url))
            return c.reply->reject("Not allowed to open url " + *url);
        NativeWindow* w = c.host.window(c.window_label);
        auto s = open_external(*url, w ? w->gtk_window() : nullptr);
        if (!s) return c.reply->reject(s.error());
        c.reply->resolve("null");
    };
    return p;
}

}  // namespace sorvel::fw
