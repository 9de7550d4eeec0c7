#pragma once
// A game server's mod information (Modding/GetModInfo): where its mods live
// and under which id it keeps them.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace sorvel {

struct ModInfo {
    std::optional<std::string> base_path;         // also read from `basePath`
    std::optional<std::string> server_id;         // also read from `serverID`
    std::optional<nlohmann::ordered_json> features;  // an array, values as sent
};

// The answer body: one object (or an array of the three values in field
// order); unknown keys skipped, null is absent, a field given twice rejects.
Result<ModInfo> parse_mod_info(std::string_view body);

// {"base_path":..,"server_id":..,"features":..}, null for an absent field.
nlohmann::ordered_json to_json(const ModInfo& info);

// GET {serverIp}/Modding/GetModInfo. The ModInfo reply, or null when the
// server cannot be reached, answers 404 or sends something that is not a
// ModInfo. Errors: the HTTP client cannot be built; the body cannot be read.
Result<nlohmann::ordered_json> fetch_mod_info(const std::string& server_ip);

}  // namespace sorvel
