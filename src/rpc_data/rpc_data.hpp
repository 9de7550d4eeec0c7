#pragma once
// The current game server's car and event names, loaded from its mod files
// when a game is launched through the proxy.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/guarded.hpp"
#include "common/http_client.hpp"

namespace sorvel {

struct RpcData {
    std::string server;  // the address the tables were loaded for
    std::map<std::string, std::string> cars;                         // car id -> name
    std::map<uint32_t, std::pair<std::string, std::string>> events;  // number -> (name, type)
};

// Taken after GAME_STATE where both are held.
extern Guarded<std::optional<RpcData>> RPC_DATA;

// Starts loading the tables of the server at `server_address` and returns at
// once; reports only on standard error and through RPC_DATA. A load started
// later wins over this one: its results are dropped once a newer load has
// begun. The tables of another server are dropped when the load starts.
// `finished`, when given, runs once the load has ended, stored or not.
void init_remote(std::string server_address, std::function<void()> finished = {});

// Name look-ups with their fallbacks: the id itself, "EVENT:<n>",
// "gamemode_freeroam".
std::string get_car_name(const std::string& car_id);
std::string get_event_name(uint32_t event_id);
std::string get_event_type(uint32_t event_id);

// The tables from one answer text each (also used by the loader).
std::map<std::string, std::string> parse_cars(const std::string& text, std::string* error);
std::map<uint32_t, std::pair<std::string, std::string>> parse_events(const std::string& text, std::string* error);

}  // namespace sorvel
