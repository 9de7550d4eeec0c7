/*
 * Registers the game-launch and Discord presence commands. Each entry maps a command name to a
 * lambda that reads named arguments from Args, calls the matching sorvel function and turns its
 * result into a Reply through to_reply. launch_game needs the application handle and answers with
 * an error when the context has none.
 */
#include "commands/launch_game.hpp"
#include "discord/presence.hpp"
#include "lib/handlers/handlers.hpp"

namespace sorvel::handlers {

namespace {

// Copies the ten presence texts from their optional arguments into one activity, so that
// discord_rpc_update receives them together.
PresenceActivity activity_of(const Args& a) {
    PresenceActivity p;
    p.state = a.optional_text("state");
    p.details = a.optional_text("details");
    p.large_image = a.optional_text("largeImage");
    p.large_text = a.optional_text("largeText");
    p.small_image = a.optional_text("smallImage");
    p.small_text = a.optional_text("smallText");
    p.button1_label = a.optional_text("button1Label");
    p.button1_url = a.optional_text("button1Url");
    p.button2_label = a.optional_text("button2Label");
    p.button2_url = a.optional_text("button2Url");
    return p;
}

}  // namespace

Group launch_group() {
    return {
        {"launch_game",
         [](const Args& a, CommandContext& c) -> Reply {
             // launch_game is given the raw handle, so a missing one is refused before any
             // argument is read.
             if (!c.app) return Err("no application handle");
             LaunchGameArgs l;
             l.game_path = a.text("gamePath");
             l.server_id = a.text("serverId");
             l.server_name = a.text("serverName");
             l.server_ip = a.text("serverIp");
             l.login_token = a.text("loginToken");
             l.user_id = a.text("userId");
             // Only the Discord app id is read as optional; the other six texts and the two flags
             // use the required accessors.
             l.discord_app_id = a.optional_text("discordAppId");
             l.close_on_exit = a.boolean("closeOnExit");
             l.disable_proxy = a.boolean("disableProxy");
             return to_reply(sorvel::launch_game(c.app, l));
         }},
        {"game_exit_handled",
         [](const Args&, CommandContext&) -> Reply {
             sorvel::game_exit_handled();
             // game_exit_handled gives no result, so the reply is an explicit JSON null.
             return nlohmann::ordered_json(nullptr);
         }},
        {"discord_rpc_init", [](const Args&, CommandContext&) { return to_reply(sorvel::discord_rpc_init()); }},
        {"discord_rpc_reconnect",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::discord_rpc_reconnect(a.optional_text("appId"))); }},
        {"discord_rpc_update",
         [](const Args& a, CommandContext&) { return to_reply(sorvel::discord_rpc_update(activity_of(a))); }},
        {"discord_rpc_stop", [](const Args&, CommandContext&) { return to_reply(sorvel::discord_rpc_stop()); }},
    };
}

}  // namespace sorvel::handlers
