#include "downloader/cdn_list.hpp"
#include "downloader/download_game.hpp"
#include "downloader/verify_repair.hpp"
#include "lib/handlers/handlers.hpp"

namespace sorvel::handlers {

Group game_files_group() {
    return {
        {"fetch_cdn_list",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::fetch_cdn_list(a.text("apiUrl"))); }},
        {"download_game",
         [](const Args& a, CommandContext& c) -> Reply {
             if (!c.app) return Err("no application handle");
             return to_reply(sorvel::download_game(*c.app, a.text("cdnUrl"), a.text("gamePath")));
         }},
        {"verify_game_files",
         [](const Args& a, CommandContext& c) -> Reply {
             if (!c.app) return Err("no application handle");
             return to_reply(sorvel::verify_game_files(*c.app, a.text("cdnUrl"), a.text("gamePath")));
         }},
        {"repair_game_files",
         [](const Args& a, CommandContext& c) -> Reply {
             if (!c.app) return Err("no application handle");
             return to_reply(
                 sorvel::repair_game_files(*c.app, a.text("cdnUrl"), a.text("gamePath"), a.texts("corruptedFiles")));
         }},
    };
}

}  // namespace sorvel::handlers
