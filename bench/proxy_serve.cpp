// Runs the local game proxy in front of the upstream named on the command
// line, for the load benchmark (proxy_bench.sh). Prints the port, then
// serves until its standard input closes.
//
//   proxy_serve <upstream base URL>
#include <cstdio>
#include <iostream>
#include <string>

#include "commands/game_proxy.hpp"
#include "game_state/game_state.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: proxy_serve <upstream base URL>\n");
        return 2;
    }
    // The tracker takes every answer, as it does while a game runs.
    sorvel::set_server_name("Bench");
    auto port = sorvel::start_proxy(argv[1]);
    if (!port) {
        std::fprintf(stderr, "proxy_serve: %s\n", port.error().c_str());
        return 1;
    }
    std::printf("%u\n", unsigned(*port));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
