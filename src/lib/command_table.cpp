#include "lib/command_table.hpp"

#include <algorithm>
#include <string>

#include "commands/hwid.hpp"
#include "commands/process_queries.hpp"
#include "commands/system_info.hpp"
#include "commands/window_commands.hpp"
#include "downloader/cdn_list.hpp"
#include "downloader/download_game.hpp"
#include "downloader/verify_repair.hpp"

namespace sorvel {

namespace {

using Reply = Result<nlohmann::ordered_json>;

// A command's outcome as its reply: a value as JSON, a bare success as null.
Reply to_reply(Status st) {
    if (!st) return Err(st.error());
    return nlohmann::ordered_json(nullptr);
}

template <class T>
Reply to_reply(Result<T> r) {
    if (!r) return Err(r.error());
    return nlohmann::ordered_json(std::move(*r));
}

// One adapter per built command: arguments in, the subsystem's operation,
// its result as the reply value.
namespace handlers {

Reply get_hwid_info(const Args&, CommandContext&) { return nlohmann::ordered_json::array({hwid(), hidden_hwid()}); }

Reply get_system_info(const Args&, CommandContext&) { return sorvel::get_system_info(); }

Reply check_process_running(const Args& a, CommandContext&) {
    return nlohmann::ordered_json(sorvel::check_process_running(a.text("processName")));
}

Reply get_wine_version(const Args&, CommandContext&) { return to_reply(sorvel::get_wine_version()); }

Reply show_window(const Args&, CommandContext& c) {
    if (!c.app) return Err("no application handle");
    return to_reply(sorvel::show_window(*c.app));
}

Reply fetch_cdn_list(const Args& a, CommandContext&) { return to_reply(sorvel::fetch_cdn_list(a.text("apiUrl"))); }

Reply download_game(const Args& a, CommandContext& c) {
    if (!c.app) return Err("no application handle");
    return to_reply(sorvel::download_game(*c.app, a.text("cdnUrl"), a.text("gamePath")));
}

Reply verify_game_files(const Args& a, CommandContext& c) {
    if (!c.app) return Err("no application handle");
    return to_reply(sorvel::verify_game_files(*c.app, a.text("cdnUrl"), a.text("gamePath")));
}

Reply repair_game_files(const Args& a, CommandContext& c) {
    if (!c.app) return Err("no application handle");
    return to_reply(sorvel::repair_game_files(*c.app, a.text("cdnUrl"), a.text("gamePath"), a.texts("corruptedFiles")));
}

// Folders are chosen through the file-dialog plug-in; this only answers.
Reply pick_directory(const Args&, CommandContext&) { return nlohmann::ordered_json(nullptr); }

}  // namespace handlers

CommandFn not_available(std::string_view name) {
    return [name](const Args&, CommandContext&) -> Reply { return Err(std::string(name) + " is not available yet"); };
}

constexpr auto S = CommandMode::sync;
constexpr auto A = CommandMode::async;
constexpr auto T = ArgKind::text;
constexpr auto OT = ArgKind::optional_text;
constexpr auto B = ArgKind::boolean;
constexpr auto TL = ArgKind::text_list;
constexpr auto GS = ArgKind::game_settings;

// A row without a handler answers "<name> is not available yet".
std::vector<CommandRow> build_table() {
    std::vector<CommandRow> rows = {
        {"add_defender_exclusions", S, {{"gamePath", T}, {"which", T}}, nullptr},
        {"add_firewall_rules", S, {{"gamePath", T}, {"which", T}}, nullptr},
        {"check_defender_api", S, {}, nullptr},
        {"check_defender_exclusions", S, {{"gamePath", T}}, nullptr},
        {"check_dxvk", S, {{"gamePath", T}}, nullptr},
        {"check_file_exists", S, {{"path", T}}, nullptr},
        {"check_firewall_api", S, {}, nullptr},
        {"check_firewall_rules", S, {}, nullptr},
        {"check_folder_permissions", S, {{"gamePath", T}}, nullptr},
        {"check_for_updates", A, {}, nullptr},
        {"check_process_running", S, {{"processName", T}}, handlers::check_process_running},
        {"clean_mods", S, {{"gamePath", T}}, nullptr},
        {"discord_rpc_init", S, {}, nullptr},
        {"discord_rpc_reconnect", S, {{"appId", OT}}, nullptr},
        {"discord_rpc_stop", S, {}, nullptr},
        {"discord_rpc_update", S,
         {{"state", OT}, {"details", OT}, {"largeImage", OT}, {"largeText", OT}, {"smallImage", OT},
          {"smallText", OT}, {"button1Label", OT}, {"button1Url", OT}, {"button2Label", OT}, {"button2Url", OT}},
         nullptr},
        {"download_game", A, {{"cdnUrl", T}, {"gamePath", T}}, handlers::download_game},
        {"download_mods", A, {{"basePath", T}, {"serverId", T}, {"gamePath", T}}, nullptr},
        {"download_ruzevu_modules", A, {{"gamePath", T}, {"ruzevuCdn", T}}, nullptr},
        {"download_update", A, {{"exeName", T}}, nullptr},
        {"fetch_cdn_list", A, {{"apiUrl", T}}, handlers::fetch_cdn_list},
        {"fetch_mod_info", A, {{"serverIp", T}}, nullptr},
        {"fetch_server_list", A, {{"apiUrl", T}}, nullptr},
        {"fetch_url", A, {{"url", T}, {"method", OT}, {"body", OT}, {"contentType", OT}}, nullptr},
        {"fix_folder_permissions", S, {{"gamePath", T}}, nullptr},
        {"get_game_language", S, {}, nullptr},
        {"get_game_settings", S, {}, nullptr},
        {"get_hwid_info", S, {}, handlers::get_hwid_info},
        {"get_system_info", S, {}, handlers::get_system_info},
        {"get_wine_version", S, {}, handlers::get_wine_version},
        {"grant_folder_permissions", S, {{"path", T}}, nullptr},
        {"hash_file_md5", S, {{"path", T}}, nullptr},
        {"hash_string_md5", S, {{"input", T}}, nullptr},
        {"install_dxvk", A, {{"gamePath", T}}, nullptr},
        {"install_update", A, {{"installerPath", T}}, nullptr},
        {"launch_game", A,
         {{"gamePath", T}, {"serverId", T}, {"serverName", T}, {"serverIp", T}, {"loginToken", T}, {"userId", T},
          {"discordAppId", OT}, {"closeOnExit", B}, {"disableProxy", B}},
         nullptr},
        {"list_game_files", S, {{"directory", T}}, nullptr},
        {"pick_directory", A, {}, handlers::pick_directory},
        {"ping_server", A, {{"serverIp", T}}, nullptr},
        {"read_settings_file", S, {{"path", T}}, nullptr},
        {"remove_defender_exclusions", S, {{"gamePath", T}, {"which", T}}, nullptr},
        {"remove_dxvk", S, {{"gamePath", T}}, nullptr},
        {"remove_firewall_rules", S, {{"which", T}}, nullptr},
        {"remove_server_mods", S, {{"gamePath", T}}, nullptr},
        {"repair_game_files", A, {{"cdnUrl", T}, {"gamePath", T}, {"corruptedFiles", TL}}, handlers::repair_game_files},
        {"set_game_language", S, {{"language", T}}, nullptr},
        {"set_game_settings", S, {{"settings", GS}}, nullptr},
        {"show_window", S, {}, handlers::show_window},
        {"test_xml_access", S, {}, nullptr},
        {"verify_game_files", A, {{"cdnUrl", T}, {"gamePath", T}}, handlers::verify_game_files},
        {"write_settings_file", S, {{"path", T}, {"content", T}}, nullptr},
    };
    for (auto& row : rows)
        if (!row.handler) row.handler = not_available(row.name);
    std::sort(rows.begin(), rows.end(), [](const CommandRow& a, const CommandRow& b) { return a.name < b.name; });
    return rows;
}

}  // namespace

const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> table = build_table();
    return table;
}

const CommandRow* find_command(std::string_view name) {
    const auto& t = command_table();
    auto it = std::lower_bound(t.begin(), t.end(), name,
                               [](const CommandRow& row, std::string_view n) { return row.name < n; });
    return it != t.end() && it->name == name ? &*it : nullptr;
}

}  // namespace sorvel
