// dump_commands [<file>]
//
// Writes the native command table (name, mode, argument keys and kinds) as
// JSON to <file>, or to standard output. The front end keeps a copy in
// web/lib/native-commands.json; a native test checks that copy.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "lib/command_table_json.hpp"

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: dump_commands [<file>]\n");
        return 2;
    }
    try {
        const std::string text = sorvel::command_table_json_text();
        if (argc == 1) {
            std::cout << text;
            return std::cout.flush() ? 0 : 1;
        }
        std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
        f << text;
        f.close();
        if (!f) {
            std::fprintf(stderr, "dump_commands: cannot write %s\n", argv[1]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dump_commands: %s\n", e.what());
        return 1;
    }
    return 0;
}
