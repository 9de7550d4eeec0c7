/*
 * Registers the system commands: hardware identifiers, system information, process and Wine
 * checks, showing the window, and a directory pick that always answers null. Where a call has no
 * error path here, its value is wrapped in JSON directly instead of going through to_reply.
 */
#include "commands/hwid.hpp"
#include "commands/process_queries.hpp"
#include "commands/system_info.hpp"
#include "commands/window_commands.hpp"
#include "lib/handlers/handlers.hpp"

namespace sorvel::handlers {

Group system_group() {
    return {
        {"get_hwid_info",
         [](const Args&, CommandContext&) -> Reply {
             // The two identifiers go out as a two-element array, with hwid first and hidden_hwid
             // second.
             return nlohmann::ordered_json::array({hwid(), hidden_hwid()});
         }},
        {"get_system_info", [](const Args&, CommandContext&) -> Reply { return sorvel::get_system_info(); }},
        {"check_process_running",
         [](const Args& a, CommandContext&) -> Reply {
             // check_process_running's value becomes the reply as it is, with no error branch.
             return nlohmann::ordered_json(sorvel::check_process_running(a.text("processName")));
         }},
        {"get_wine_version", [](const Args&, CommandContext&) { return to_reply(sorvel::get_wine_version()); }},
        {"show_window",
         [](const Args&, CommandContext& c) -> Reply {
             // show_window dereferences the handle, so a missing one is refused first.
             if (!c.app) return Err("no application handle");
             return to_reply(sorvel::show_window(*c.app));
         }},
        // Folders are chosen through the file-dialog plug-in; this only answers.
        {"pick_directory", [](const Args&, CommandContext&) -> Reply { return nlohmann::ordered_json(nullptr); }},
    };
}

}  // namespace sorvel::handlers
