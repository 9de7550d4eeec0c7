// dump_commands [<file>.json]
//
// Writes the native command table (name, mode, argument keys and kinds) as
// JSON to <file>.json and its TypeScript declaration to <file>.d.json.ts, or
// the JSON alone to standard output. The front end's typed command map is
// derived from web/lib/native-commands.json and its declaration; a native
// test checks that both are the live table.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "lib/command_table_json.hpp"

namespace {

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) std::fprintf(stderr, "dump_commands: cannot write %s\n", path.c_str());
    return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc == 2 ? argv[1] : "";
    const std::string ext = ".json";
    if (argc > 2 || (argc == 2 && (path.size() <= ext.size() || !path.ends_with(ext)))) {
        std::fprintf(stderr, "usage: dump_commands [<file>.json]\n");
        return 2;
    }
    try {
        const std::string text = sorvel::command_table_json_text();
        if (argc == 1) {
            std::cout << text;
            return std::cout.flush() ? 0 : 1;
        }
        const std::string declaration = path.substr(0, path.size() - ext.size()) + ".d.json.ts";
        if (!write_file(path, text) || !write_file(declaration, sorvel::command_table_declaration_text())) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dump_commands: %s\n", e.what());
        return 1;
    }
    return 0;
}
