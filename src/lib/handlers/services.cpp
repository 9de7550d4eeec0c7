/*
 * Registers the web, self-update, game settings, firewall, scanner exclusion, folder permission
 * and DXVK commands. Most lambdas read their named arguments and pass the command's result to
 * to_reply. Where a value needs its own JSON shape, map_reply forwards an error as it is, or hands
 * the value to an encoding function. check_firewall_rules and check_dxvk go straight to their
 * encoders, with no error branch here. install_update is the only command in this group that needs
 * the application handle.
 */
#include "commands/defender.hpp"
#include "commands/dxvk.hpp"
#include "commands/firewall.hpp"
#include "commands/folder_permissions.hpp"
#include "commands/game_language.hpp"
#include "commands/game_settings.hpp"
#include "commands/self_update.hpp"
#include "commands/web_requests.hpp"
#include "lib/handlers/handlers.hpp"

namespace sorvel::handlers {

namespace {

using J = nlohmann::ordered_json;

// Turns a Result into a Reply with an encoder chosen by the caller. An error is passed on as Err,
// and a value goes to to_json, whose JSON becomes the reply.
template <class T, class F>
Reply map_reply(Result<T> r, F&& to_json) {
    if (!r) return Err(r);
    return to_json(*r);
}

}  // namespace

Group services_group() {
    return {
        // ---- web requests ----
        {"fetch_url",
         [](const Args& a, CommandContext&) -> Reply {
             // The URL is required; method, body and content type are optional and fill the
             // request in that order.
             UrlFetchRequest req{a.text("url"), a.optional_text("method"), a.optional_text("body"),
                                 a.optional_text("contentType")};
             // The answer becomes an object holding the status and the body, in that order, since
             // ordered_json keeps insertion order.
             return map_reply(fetch_url(req), [](const UrlFetchResult& r) {
                 J j = J::object();
                 j["status"] = r.status;
                 j["body"] = r.body;
                 return j;
             });
         }},
        {"fetch_server_list",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::fetch_server_list(a.text("apiUrl"))); }},
        {"ping_server", [](const Args& a, CommandContext&) { return to_reply(sorvel::ping_server(a.text("serverIp"))); }},
        // ---- self-update ----
        {"check_for_updates",
         [](const Args&, CommandContext&) -> Reply {
             // With no update the reply is null; otherwise it is the update's info, encoded by
             // update_info_json.
             return map_reply(sorvel::check_for_updates(), [](const std::optional<UpdateInfo>& u) {
                 return u ? update_info_json(*u) : J(nullptr);
             });
         }},
        {"download_update",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::download_update(a.text("exeName"))); }},
        // The page's installerPath is not used: only the launcher's own download is installed.
        {"install_update",
         [](const Args&, CommandContext& c) -> Reply {
             if (!c.app) return Err("no application handle");
             // install_update receives what exit_after_one_second builds from the handle, so the
             // handle is checked first.
             return to_reply(sorvel::install_update(exit_after_one_second(c.app)));
         }},
        // ---- the game's settings file ----
        {"get_game_settings",
         [](const Args&, CommandContext&) -> Reply {
             // A read error is passed on; settings that were read go out in encode_game_settings'
             // shape.
             return map_reply(sorvel::get_game_settings(), [](const GameSettings& s) { return encode_game_settings(s); });
         }},
        {"set_game_settings",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::set_game_settings(a.game_settings("settings"))); }},
        {"test_xml_access", [](const Args&, CommandContext&) { return to_reply(sorvel::test_xml_access()); }},
        {"get_game_language", [](const Args&, CommandContext&) { return to_reply(sorvel::get_game_language()); }},
        {"set_game_language",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::set_game_language(a.text("language"))); }},
        // ---- firewall ----
        {"check_firewall_api", [](const Args&, CommandContext&) { return to_reply(sorvel::check_firewall_api()); }},
        {"check_firewall_rules",
         [](const Args&, CommandContext&) -> Reply { return presence_json(sorvel::check_firewall_rules()); }},
        {"add_firewall_rules",
         [](const Args& a, CommandContext&) {
             // The game path and the "which" text are passed on as they are; add_firewall_rules
             // decides what "which" selects.
             return to_reply(sorvel::add_firewall_rules(a.text("gamePath"), a.text("which")));
         }},
        {"remove_firewall_rules",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::remove_firewall_rules(a.text("which"))); }},
        // ---- security-scanner exclusions ----
        {"check_defender_api", [](const Args&, CommandContext&) { return to_reply(sorvel::check_defender_api()); }},
        {"check_defender_exclusions",
         [](const Args& a, CommandContext&) -> Reply {
             // A failed check is passed on as an error; a result is encoded by presence_json.
             return map_reply(sorvel::check_defender_exclusions(a.text("gamePath")),
                              [](const LauncherGamePresence& p) { return presence_json(p); });
         }},
        {"add_defender_exclusions",
         [](const Args& a, CommandContext&) {
             return to_reply(sorvel::add_defender_exclusions(a.text("gamePath"), a.text("which")));
         }},
        {"remove_defender_exclusions",
         [](const Args& a, CommandContext&) {
             return to_reply(sorvel::remove_defender_exclusions(a.text("gamePath"), a.text("which")));
         }},
        // ---- folder permissions ----
        {"check_folder_permissions",
         [](const Args& a, CommandContext&) -> Reply {
             // A failed check is passed on; a status is encoded by folder_access_json.
             return map_reply(sorvel::check_folder_permissions(a.text("gamePath")),
                              [](const FolderAccessStatus& s) { return folder_access_json(s); });
         }},
        {"grant_folder_permissions",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::grant_folder_permissions(a.text("path"))); }},
        {"fix_folder_permissions",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::fix_folder_permissions(a.text("gamePath"))); }},
        // ---- DXVK ----
        {"check_dxvk",
         [](const Args& a, CommandContext&) -> Reply { return dxvk_status_json(sorvel::check_dxvk(a.text("gamePath"))); }},
        {"install_dxvk",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::install_dxvk(a.text("gamePath"))); }},
        {"remove_dxvk", [](const Args& a, CommandContext&) { return to_reply(sorvel::remove_dxvk(a.text("gamePath"))); }},
    };
}

}  // namespace sorvel::handlers
