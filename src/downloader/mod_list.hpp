#pragma once
// A server's mod list (index.json under the mod base path).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sorvel {

struct ModListEntry {
    std::optional<std::string> name;      // also read from `Name`
    std::optional<std::string> checksum;  // also read from `Checksum`: SHA-1, hex in either case
};

struct ModList {
    std::optional<std::string> built_at;
    std::optional<std::vector<ModListEntry>> entries;
};

// Records as objects or arrays of their two values; unknown keys skipped,
// null is absent, a field given twice (also under both of its keys) is
// "duplicate field `name`". Errors are the JSON reader's words.
Result<ModList> parse_mod_list(std::string_view body);

}  // namespace sorvel
