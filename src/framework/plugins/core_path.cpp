// plugin:path|... - the home folder and path text operations.
#include <glib.h>

#include "framework/host.hpp"
#include "framework/ipc_wire.hpp"
#include "framework/path_ops.hpp"
#include "framework/plugin.hpp"
#include "framework/plugins/args.hpp"

namespace sorvel::fw {
namespace {

// The only base-directory number resolve_directory accepts. Any other number is rejected before
// the home folder is read.
constexpr int64_t kHomeDirectory = 21;

// Turns a file-system name into displayable UTF-8 text through GLib. A null result gives an empty
// string, and the GLib buffer is freed in every case.
std::string utf8_path(const char* native) {
    gchar* u = g_filename_display_name(native);
    std::string s = u ? u : "";
    g_free(u);
    return s;
}

}  // namespace

Plugin path_plugin() {
    Plugin p{"path", {}};
    p.commands["resolve_directory"] = [](PluginCall& c) {
        auto dir = args::integer(c, "directory");
        if (!dir) return c.reply->reject(dir.error());
        if (*dir != kHomeDirectory) return c.reply->reject("base directory " + std::to_string(*dir) + " is not available");
        std::string home = utf8_path(g_get_home_dir());
        auto sub = args::optional_text(c, "path");
        if (!sub) return c.reply->reject(sub.error());
        // An absent "path" or an empty one leaves the home folder as it is. Any other text is
        // handed to join_paths together with the home folder.
        if (*sub && !(*sub)->empty()) home = join_paths({home, **sub});
        c.reply->resolve(json_string(home));
    };
    p.commands["join"] = [](PluginCall& c) {
        auto it = c.args.find("paths");
        // A missing or non-array "paths" and any non-string element further down get the same
        // rejection. No partial join is ever sent back.
        if (it == c.args.end() || !it->is_array())
            return c.reply->reject(args::invalid(c, "paths", "expected a list of texts"));
        std::vector<std::string> parts;
        for (const auto& s : *it) {
            if (!s.is_string()) return c.reply->reject(args::invalid(c, "paths", "expected a list of texts"));
            parts.push_back(s.get<std::string>());
        }
        c.reply->resolve(json_string(join_paths(parts)));
    };
    p.commands["normalize"] = [](PluginCall& c) {
        auto path = args::text(c, "path");
        if (!path) return c.reply->reject(path.error());
        // The "path" must be text. The reply is whatever normalize_path makes of it, as a JSON
        // string.
        c.reply->resolve(json_string(normalize_path(*path)));
    };
    return p;
}

}  // namespace sorvel::fw
