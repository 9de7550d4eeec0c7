#pragma once
// The text that crosses between the page's bridge and native code.
//   page -> native: {"token": "<hex>", "cmd": "<name>", "args": {...}}
//   native -> page: {"ok": <value>} or {"err": "<text>"}
//   events:         {"event": "<name>", "id": <event id>, "payload": <value>}
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace sorvel::fw {

inline constexpr std::string_view kCallRefused = "IPC call refused: not from the application's page";

struct IpcRequest {
    std::string cmd;
    nlohmann::json args;  // always an object
};

// Refuses (kCallRefused) anything that does not carry the right token; a
// missing or non-object `args` becomes {}.
Result<IpcRequest> decode_request(std::string_view text, std::string_view token);

// `body` is a JSON value when ok, an error text otherwise.
std::string encode_reply(bool ok, std::string_view body);

std::string encode_event(std::string_view event, uint64_t event_id, std::string_view payload_json);

// Text as a JSON string, invalid UTF-8 replaced.
std::string json_string(std::string_view text);

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace sorvel::fw
