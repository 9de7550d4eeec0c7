#pragma once
// Command adapters, grouped by subsystem: each group lists the commands it
// implements with the function that turns decoded arguments into a reply.
// The table (command_table.cpp) joins the groups onto its rows.
#include <string_view>
#include <vector>

#include "lib/command_table.hpp"

namespace sorvel::handlers {

struct Entry {
    std::string_view name;
    CommandFn fn;
};
using Group = std::vector<Entry>;

using Reply = Result<nlohmann::ordered_json>;

// A command's outcome as its reply: a value as JSON, a bare success as null.
inline Reply to_reply(Status st) {
    if (!st) return Err(st);
    return nlohmann::ordered_json(nullptr);
}

template <class T>
Reply to_reply(Result<T> r) {
    if (!r) return Err(r);
    return nlohmann::ordered_json(std::move(*r));
}

// One function per group; each lives in its own file beside this header.
Group system_group();      // identifiers, system facts, window, folder dialog stub
Group game_files_group();  // CDN list, game download, verification, repair
Group services_group();    // web requests, self-update, game settings, host preparation
Group secrets_group();     // saved passwords in the desktop's secret store
Group mods_group();        // mod information, server mods, RuzEvu modules, mod clean-up
Group file_utils_group();  // file existence, listing, MD5, settings file, server-mod removal
Group launch_group();      // game launch, its exit acknowledgement, Discord presence

// Every group, in the order the table joins them.
inline constexpr Group (*kGroups[])() = {
    system_group, game_files_group, services_group, secrets_group, mods_group, file_utils_group, launch_group,
};

}  // namespace sorvel::handlers
