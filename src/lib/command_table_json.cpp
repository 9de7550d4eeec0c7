#include "lib/command_table_json.hpp"

#include <algorithm>
#include <stdexcept>

// A mode or kind added without a name here must not build.
#pragma GCC diagnostic error "-Wswitch"

namespace sorvel {

std::string_view mode_name(CommandMode mode) {
    switch (mode) {
        case CommandMode::sync: return "sync";
        // Answered before the reply like any sync command; only the thread differs.
        case CommandMode::window: return "sync";
        case CommandMode::instant: return "sync";
        case CommandMode::async: return "async";
    }
    throw std::logic_error("command mode without a name");
}

std::string_view arg_kind_name(ArgKind kind) {
    switch (kind) {
        case ArgKind::text: return "text";
        case ArgKind::optional_text: return "optional_text";
        case ArgKind::boolean: return "boolean";
        case ArgKind::text_list: return "text_list";
        case ArgKind::game_settings: return "game_settings";
    }
    throw std::logic_error("argument kind without a name");
}

nlohmann::ordered_json command_table_json() {
    std::vector<const CommandRow*> rows;
    for (const auto& row : command_table()) rows.push_back(&row);
    std::sort(rows.begin(), rows.end(), [](const CommandRow* a, const CommandRow* b) { return a->name < b->name; });
    auto out = nlohmann::ordered_json::array();
    for (const CommandRow* row : rows) {
        auto args = nlohmann::ordered_json::array();
        for (const auto& spec : row->keys)
            args.push_back({{"key", std::string(spec.key)}, {"kind", std::string(arg_kind_name(spec.kind))}});
        out.push_back({{"name", std::string(row->name)}, {"mode", std::string(mode_name(row->mode))}, {"args", args}});
    }
    return out;
}

std::string command_table_json_text() {
    std::string text = "[";
    const auto table = command_table_json();
    for (std::size_t i = 0; i < table.size(); ++i) text += (i ? ",\n  " : "\n  ") + table[i].dump();
    return text + "\n]\n";
}

std::string command_table_declaration_text() {
    // A JSON string is a TypeScript string literal as it stands.
    auto lit = [](const nlohmann::ordered_json& v) { return v.dump(); };
    std::string text =
        "// The types of the JSON file beside this one, written with it by dump_commands\n"
        "// from the native command table: change the table, not these files.\n"
        "declare const commands: readonly [\n";
    for (const auto& row : command_table_json()) {
        std::string args;
        for (const auto& a : row["args"])
            args += std::string(args.empty() ? "" : ", ") + "{ key: " + lit(a["key"]) + "; kind: " + lit(a["kind"]) + " }";
        text += "  { name: " + lit(row["name"]) + "; mode: " + lit(row["mode"]) + "; args: readonly [" + args + "] },\n";
    }
    return text + "];\nexport default commands;\n";
}

}  // namespace sorvel
