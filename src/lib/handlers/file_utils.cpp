#include "commands/file_utils.hpp"
#include "lib/handlers/handlers.hpp"

namespace sorvel::handlers {

Group file_utils_group() {
    return {
        {"check_file_exists",
         [](const Args& a, CommandContext&) -> Reply {
             return nlohmann::ordered_json(sorvel::check_file_exists(a.text("path")));
         }},
        {"list_game_files",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::list_game_files(a.text("directory"))); }},
        {"hash_file_md5",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::hash_file_md5(a.text("path"))); }},
        {"hash_string_md5",
         [](const Args& a, CommandContext&) -> Reply {
             return nlohmann::ordered_json(sorvel::hash_string_md5(a.text("input")));
         }},
        {"read_settings_file",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::read_settings_file(a.text("path"))); }},
        {"write_settings_file",
         [](const Args& a, CommandContext&) {
             return to_reply(sorvel::write_settings_file(a.text("path"), a.text("content")));
         }},
        {"remove_server_mods",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::remove_server_mods(a.text("gamePath"))); }},
    };
}

}  // namespace sorvel::handlers
