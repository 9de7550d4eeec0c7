#pragma once
// Discord Rich Presence for the launcher and the running game: one
// connection to the local Discord client, switched between presence
// applications, and the activity shown on it.
//
// Shared state, each behind its own lock, taken in this order where several
// are held (a caller holding GAME_STATE takes it before all three):
// RPC_CLIENT, then CURRENT_APP_ID, then RPC_START_TIME.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "discord/ipc_socket.hpp"

namespace sorvel {

// The launcher's own presence application (discord_rpc_init).
inline constexpr const char* DEFAULT_APP_ID = "1297614389572730880";
// The presence application of servers that name none of their own.
inline constexpr const char* FALLBACK_APP_ID = "948627361582399568";

// The ten texts of an update; absent means not given, "" is a given value.
struct PresenceActivity {
    std::optional<std::string> state, details, large_image, large_text, small_image, small_text;
    std::optional<std::string> button1_label, button1_url, button2_label, button2_url;
};

struct RpcConnection {
    std::string app_id;
    discord::IpcSocket socket;
};

extern Guarded<std::unique_ptr<RpcConnection>> RPC_CLIENT;
extern Guarded<std::string> CURRENT_APP_ID;             // "" = none
extern Guarded<std::optional<uint64_t>> RPC_START_TIME;  // seconds since the epoch

// Connects with DEFAULT_APP_ID unless already connected with it.
Status discord_rpc_init();
// Connects with `app_id` (FALLBACK_APP_ID when absent or "") unless already
// connected with it.
Status discord_rpc_reconnect(const std::optional<std::string>& app_id);
// Sends the activity; reconnects once and sends again when that fails.
Status discord_rpc_update(const PresenceActivity& activity);
// Clears the activity, closes the connection and forgets its application id
// and start time. Always succeeds.
Status discord_rpc_stop();

// The activity command as written on the socket: compact JSON, keys in
// ascending order. `activity` null clears the presence.
std::string activity_command(const PresenceActivity* activity, uint64_t start, int64_t pid, const std::string& nonce);

}  // namespace sorvel
