#include "lib/command_table.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "lib/handlers/handlers.hpp"

namespace sorvel {

namespace {

using Reply = Result<nlohmann::ordered_json>;

CommandFn not_available(std::string_view name) {
    return [name](const Args&, CommandContext&) -> Reply { return Err(std::string(name) + " is not available yet"); };
}

constexpr auto S = CommandMode::sync;
constexpr auto A = CommandMode::async;
constexpr auto W = CommandMode::window;
constexpr auto I = CommandMode::instant;
constexpr auto T = ArgKind::text;
constexpr auto OT = ArgKind::optional_text;
constexpr auto B = ArgKind::boolean;
constexpr auto TL = ArgKind::text_list;
constexpr auto GS = ArgKind::game_settings;

// A row that no group fills answers "<name> is not available yet".
std::vector<CommandRow> build_table() {
    std::vector<CommandRow> rows = {
        {"add_defender_exclusions", S, {{"gamePath", T}, {"which", T}}},
        {"add_firewall_rules", S, {{"gamePath", T}, {"which", T}}},
        {"check_defender_api", S, {}},
        {"check_defender_exclusions", S, {{"gamePath", T}}},
        {"check_dxvk", S, {{"gamePath", T}}},
        {"check_file_exists", S, {{"path", T}}},
        {"check_firewall_api", S, {}},
        {"check_firewall_rules", S, {}},
        {"check_folder_permissions", S, {{"gamePath", T}}},
        {"check_for_updates", A, {}},
        {"check_process_running", S, {{"processName", T}}},
        {"clean_mods", S, {{"gamePath", T}}},
        {"discord_rpc_init", S, {}},
        {"discord_rpc_reconnect", S, {{"appId", OT}}},
        {"discord_rpc_stop", S, {}},
        {"discord_rpc_update", S,
         {{"state", OT}, {"details", OT}, {"largeImage", OT}, {"largeText", OT}, {"smallImage", OT},
          {"smallText", OT}, {"button1Label", OT}, {"button1Url", OT}, {"button2Label", OT}, {"button2Url", OT}}},
        {"download_game", A, {{"cdnUrl", T}, {"gamePath", T}}},
        {"download_mods", A, {{"basePath", T}, {"serverId", T}, {"gamePath", T}}},
        {"download_ruzevu_modules", A, {{"gamePath", T}, {"ruzevuCdn", T}}},
        {"download_update", A, {{"exeName", T}}},
        {"fetch_cdn_list", A, {{"apiUrl", T}}},
        {"fetch_mod_info", A, {{"serverIp", T}}},
        {"fetch_server_list", A, {{"apiUrl", T}}},
        {"fetch_url", A, {{"url", T}, {"method", OT}, {"body", OT}, {"contentType", OT}}},
        {"fix_folder_permissions", S, {{"gamePath", T}}},
        {"game_exit_handled", A, {}},
        {"get_game_language", S, {}},
        {"get_game_settings", S, {}},
        {"get_hwid_info", I, {}},
        {"get_system_info", S, {}},
        {"get_wine_version", S, {}},
        {"grant_folder_permissions", S, {{"path", T}}},
        {"hash_file_md5", S, {{"path", T}}},
        {"hash_string_md5", I, {{"input", T}}},
        {"install_dxvk", A, {{"gamePath", T}}},
        {"install_update", A, {{"installerPath", T}}},
        {"launch_game", A,
         {{"gamePath", T}, {"serverId", T}, {"serverName", T}, {"serverIp", T}, {"loginToken", T}, {"userId", T},
          {"discordAppId", OT}, {"closeOnExit", B}, {"disableProxy", B}}},
        {"list_game_files", S, {{"directory", T}}},
        {"pick_directory", A, {}},
        {"ping_server", A, {{"serverIp", T}}},
        {"read_server_password", A, {{"serverId", T}}},
        {"read_settings_file", S, {{"path", T}}},
        {"remove_defender_exclusions", S, {{"gamePath", T}, {"which", T}}},
        {"remove_dxvk", S, {{"gamePath", T}}},
        {"remove_firewall_rules", S, {{"which", T}}},
        {"remove_server_mods", S, {{"gamePath", T}}},
        {"repair_game_files", A, {{"cdnUrl", T}, {"gamePath", T}, {"corruptedFiles", TL}}},
        {"set_game_language", S, {{"language", T}}},
        {"set_game_settings", S, {{"settings", GS}}},
        {"show_window", W, {}},
        {"store_server_password", A, {{"serverId", T}, {"password", T}}},
        {"test_xml_access", S, {}},
        {"verify_game_files", A, {{"cdnUrl", T}, {"gamePath", T}}},
        {"write_settings_file", S, {{"path", T}, {"content", T}}},
    };
    // Each group fills the rows of the commands it implements.
    for (auto group : handlers::kGroups) {
        for (auto& entry : group()) {
            auto row = std::find_if(rows.begin(), rows.end(), [&](const CommandRow& r) { return r.name == entry.name; });
            if (row == rows.end() || row->handler)
                throw std::logic_error("handler without a free row: " + std::string(entry.name));
            row->handler = std::move(entry.fn);
        }
    }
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
