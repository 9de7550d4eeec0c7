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
// A TypeScript declaration of that JSON file with every name, mode, key and
// kind as a literal type, so that the page's typed command map derives from
// it. Its name is the JSON file's with ".d.json.ts" for ".json".
std::string command_table_declaration_text();

}  // namespace sorvel
