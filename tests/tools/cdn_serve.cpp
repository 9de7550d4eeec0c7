// Serves a synthetic game CDN on 127.0.0.1 for the window tests: a "Core"
// package at the base, a "Tracks" package at "/Tracks", no speech package
// ("/en" answers 404), and the unpacked tree with its checksum list.
//
// Prints one JSON line on stdout describing what a download installs, then
// serves until stdin closes or SIGTERM/SIGINT arrives.
//
//   cdn_serve [--pace-ms N] [--hold]
//     --pace-ms N   every section and unpacked file answers N ms late, so a
//                   download or a repair lasts long enough to watch
//     --hold        the first Core section answers only after GET /__release,
//                   so a download stays under way until the test lets it end
//
//   GET <server>/__requests  -> the request targets seen so far, in order
//   GET <server>/__release   -> opens the hold (200 "released")
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "kit/cdn_fixture.hpp"
#include "kit/http_server.hpp"
#include "kit/stop_signals.hpp"

using namespace sorvel::testkit;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kMount = "/cdn";

CdnFile make(std::string path, std::string name, std::string content) {
    CdnFile f;
    f.path = std::move(path);
    f.file = std::move(name);
    f.content = std::move(content);
    f.preset = 1;
    return f;
}

// 120 files: two large ones that span many sections, a few stored as they
// are, one without a hash, one whose stream header carries its size, one
// empty; the rest small compressed files in nested folders.
CdnPackage core_package() {
    CdnPackage p;
    p.firstcab = 64 * 1024;
    p.files.push_back(make("CDN", "GameClient.exe", sample_content(2'500'000, 100)));
    p.files.push_back(make("CDN/Data/Cars", "pack0.bin", sample_content(1'800'000, 101)));
    for (int i = 0; i < 118; ++i) {
        const std::string dir = i % 3 == 0 ? "CDN" : i % 3 == 1 ? "CDN/Data" : "CDN/Data/Global/Shaders";
        CdnFile f = make(dir, "file" + std::to_string(i) + ".dat", sample_content(300 + (i * 977) % 30000, 200 + i));
        if (i % 10 == 4) f.compress = false;
        if (i == 7) f.with_hash = false;
        if (i == 11) f.size_in_header = true;
        if (i == 20) f.content.clear();
        p.files.push_back(std::move(f));
    }
    return p;
}

// 30 small files in 4 KiB sections.
CdnPackage tracks_package() {
    CdnPackage p;
    p.suffix = "/Tracks";
    p.firstcab = 4096;
    for (int i = 0; i < 30; ++i) {
        CdnFile f = make(i % 2 ? "CDN/Tracks/Route" + std::to_string(i % 4) : "CDN/Tracks", "track" + std::to_string(i) + ".bun",
                         sample_content(200 + (i * 1409) % 12000, 500 + i));
        if (i % 7 == 3) f.compress = false;
        p.files.push_back(std::move(f));
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    long pace_ms = 0;
    bool hold = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pace-ms" && i + 1 < argc) pace_ms = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--hold") hold = true;
    }

    StopSignals stop;  // before the server starts its threads

    try {
        const std::vector<CdnPackage> packages = {core_package(), tracks_package()};
        CdnLayout layout = build_cdn(packages, std::max(1u, std::thread::hardware_concurrency()));

        json files = json::array();
        std::vector<UnpackedFile> unpacked;
        uint64_t total_bytes = 0;
        json counts = json::object();
        const char* labels[] = {"Core", "Tracks"};
        for (std::size_t k = 0; k < packages.size(); ++k) {
            counts[labels[k]] = packages[k].files.size();
            for (const CdnFile& f : packages[k].files) {
                files.push_back({{"path", f.installed_path()}, {"size", f.content.size()}, {"md5", sorvel::md5_base64(f.content)}});
                unpacked.push_back({f.installed_path(), f.content, std::nullopt});
                total_bytes += f.content.size();
            }
        }
        add_unpacked(layout, unpacked);

        std::size_t sections = 0;
        for (auto& [path, bytes] : layout.files) sections += path.find("section") != std::string::npos;

        HttpServer server;
        layout.serve(server, kMount);
        if (pace_ms > 0) {
            for (auto& [path, bytes] : layout.files) {
                const bool section = path.find("section") != std::string::npos;
                const bool unpacked = path.rfind("unpacked/", 0) == 0 && path != "unpacked/checksums.dat";
                if (!section && !unpacked) continue;
                Reply paced;
                paced.body = bytes;
                paced.delay_headers = std::chrono::milliseconds(pace_ms);
                server.route(std::string(kMount) + "/" + path, paced);
            }
        }
        // One slow section keeps the section phase past a few report periods.
        Reply slow;
        slow.body = layout.files.at("section1.dat");
        slow.delay_headers = std::chrono::milliseconds(700);
        const auto held = std::make_shared<Gate>();
        if (hold) slow.gate = held;
        server.route(std::string(kMount) + "/section1.dat", slow);
        // No speech package: its index is not offered.
        server.route(std::string(kMount) + "/en/index.xml", answer(404, "Not Found"));
        server.handler([&server, held](const RecordedRequest& rq, Reply& out) {
            if (rq.target == "/__release") {
                held->open();
                out = answer(200, "released");
                return true;
            }
            if (rq.target != "/__requests") return false;
            json seen = json::array();
            for (auto& r : server.requests())
                if (r.target.rfind("/__", 0) != 0) seen.push_back(r.target);
            out.status = 200;
            out.body = seen.dump();
            out.headers = {{"Content-Type", "application/json"}};
            return true;
        });

        json info;
        info["base"] = server.base_url() + kMount;
        info["server"] = server.base_url();
        info["packages"] = counts;
        info["sections"] = sections;
        info["total_bytes"] = total_bytes;
        info["files"] = std::move(files);
        std::cout << info.dump() << std::endl;

        const int sig = stop.wait();
        std::fprintf(stderr, "[CDN-SERVE] stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM or end of input");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[CDN-SERVE] %s\n", e.what());
        return 1;
    }
    return 0;
}
