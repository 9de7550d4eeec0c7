// Serves a launcher update host on 127.0.0.1 for the window tests: a
// manifest "latest.json" offering one Linux executable, and that file.
//
//   update_serve <file to offer> <name on the host> <version>
//
// Prints one JSON line {"base": ...} on stdout, then serves until stdin
// closes or SIGTERM/SIGINT arrives.
//   GET <base>/__requests  -> the request targets seen so far, in order

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/http_server.hpp"
#include "kit/stop_signals.hpp"

using namespace sorvel::testkit;
using json = nlohmann::ordered_json;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: update_serve <file> <name> <version>\n");
        return 2;
    }
    StopSignals stop;  // before the server starts its threads

    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "[UPDATE-SERVE] cannot read %s\n", argv[1]);
        return 1;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = argv[2];

    HttpServer server;
    json manifest = {{"version", argv[3]},
                     {"platforms", {{"windows", {{"exe", "SorvelLauncher-setup.exe"}}}, {"linux", {{"appimage", name}, {"deb", nullptr}}}}},
                     {"publishDate", "2025-01-01T00:00:00Z"},
                     {"productName", "SorvelLauncher"}};
    Reply m;
    m.body = manifest.dump();
    m.headers = {{"Content-Type", "application/json"}};
    server.route("/latest.json", m);
    Reply file;
    file.body = std::move(bytes);
    file.headers = {{"Content-Type", "application/octet-stream"}};
    server.route("/" + name, file);
    server.handler([&server](const RecordedRequest& rq, Reply& out) {
        if (rq.target != "/__requests") return false;
        json seen = json::array();
        for (auto& r : server.requests())
            if (r.target != "/__requests") seen.push_back(r.target);
        out.body = seen.dump();
        out.headers = {{"Content-Type", "application/json"}};
        return true;
    });

    std::cout << json{{"base", server.base_url()}}.dump() << std::endl;
    stop.wait();
    return 0;
}
