/*
 * Registers the mod commands: fetching a server's mod info, removing installed mods, and
 * downloading mods or modules for the game folder. Both downloads dereference the application
 * handle, so they answer with an error when it is missing. clean_mods has no result to pass on, so
 * its command answers JSON null.
 */
#include "downloader/clean_mods.hpp"
#include "downloader/download_mods.hpp"
#include "downloader/download_modules.hpp"
#include "downloader/mod_info.hpp"
#include "lib/handlers/handlers.hpp"

namespace sorvel::handlers {

Group mods_group() {
    return {
        {"fetch_mod_info",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::fetch_mod_info(a.text("serverIp"))); }},
        {"clean_mods",
         [](const Args& a, CommandContext&) -> Reply {
             sorvel::clean_mods(a.text("gamePath"));
             return nlohmann::ordered_json(nullptr);
         }},
        {"download_mods",
         [](const Args& a, CommandContext& c) -> Reply {
             if (!c.app) return Err("no application handle");
             return to_reply(
                 sorvel::download_mods(*c.app, a.text("basePath"), a.text("serverId"), a.text("gamePath")));
         }},
        {"download_ruzevu_modules",
         [](const Args& a, CommandContext& c) -> Reply {
             // The handle is dereferenced below, so it is checked first.
             if (!c.app) return Err("no application handle");
             return to_reply(sorvel::download_ruzevu_modules(*c.app, a.text("gamePath"), a.text("ruzevuCdn")));
         }},
    };
}

}  // namespace sorvel::handlers
