#pragma once
// Follows the player from copies of the game server's answers and shows it
// as Discord presence.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "discord/presence.hpp"

namespace sorvel {

// The game-server project's web site: the presence button's address.
inline constexpr const char* PROJECT_SITE_URL = "https://yorv.telvanu.dev";

struct GameState {
    std::string server_name;
    std::string persona_name;
    std::string persona_level;
    std::string avatar;
    std::string car_name;
    std::vector<std::string> persona_ids;
    std::string carslots_xml;
    std::string logged_persona_id;
    int32_t event_id = 0;
    int32_t gems_collected = 0;
    int32_t gems_total = 15;
    int32_t treasure_day = 0;
    bool in_safehouse = false;
};

// Taken before RPC_DATA and the presence locks.
extern Guarded<std::optional<GameState>> GAME_STATE;

void set_server_name(const std::string& name);

// One answer of the game server: the request's path (before the first "?"),
// its query (after it, up to a further "?") and the answer text.
void handle_game_response(std::string_view path, std::string_view query, std::string_view body);

// The same, here and now, when that cannot block: GAME_STATE is free and the
// path is none that sends a presence. False, having done nothing, otherwise.
bool try_handle_game_response(std::string_view path, std::string_view query, std::string_view body);

// Where the tracker's presence goes: discord_rpc_update unless replaced.
using PresenceSink = std::function<Status(const PresenceActivity&)>;
void set_presence_sink(PresenceSink sink);  // empty: back to discord_rpc_update

// Text helpers of the tracker, on plain text search.
std::optional<std::string> xml_inner_text(std::string_view text, std::string_view tag);
std::optional<std::string> find_car_by_id(std::string_view carslots, std::string_view car_id);
std::optional<std::string> parse_default_car(std::string_view carslots);

}  // namespace sorvel
