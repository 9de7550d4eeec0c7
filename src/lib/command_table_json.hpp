#pragma once
// The command table as data for the front end's typed command map:
// [{"name", "mode", "args": [{"key", "kind"}]}], sorted by name.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/command_table.hpp"

namespace sorvel {

std::string_view mode_name(CommandMode mode);
std::string_view arg_kind_name(ArgKind kind);

nlohmann::ordered_json command_table_json();
// The same as text, one command a line.
std::string command_table_json_text();

}  // namespace sorvel
