// Benchmark of download_mods against files served from 127.0.0.1 (by a
// server process of its own), side by side with the host's tools:
//   1. download_mods into an empty folder vs `curl --parallel
//      --parallel-max 16` fetching the same files from the same server;
//   2. download_mods on the installed set (the SHA-1 checks only) vs
//      `openssl sha1` over the same files, page cache warm;
//   3. peak memory of a process that runs one download_mods, for few small,
//      many small and few large mods (bodies stream to disk, so it stays flat).
//
//   mods_bench [--cache DIR] [--count N] [--size-kib N] [--rounds N]
//   mods_bench --serve COUNT SIZE_KIB      (the server process)
//   mods_bench --mods-once URL DIR         (one download_mods, for its peak memory)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "downloader/download_mods.hpp"
#include "host_tools.hpp"
#include "kit/cdn_fixture.hpp"
#include "kit/http_server.hpp"
#include "kit/mod_fixture.hpp"
#include "self_process.hpp"

namespace fs = std::filesystem;
using bench::Best;
using bench::now_seconds;
using bench::seconds_since;

namespace {

// Passed to download_mods and to server_folder_name alike, so the folder that openssl hashes is
// the one download_mods filled.
constexpr const char* kServerId = "bench-server";

// An AppHandle with no output: events are dropped, no window is given, and exit ends the process
// at once through _Exit, without destructors or a stdio flush.
class QuietApp : public sorvel::AppHandle {
public:
    void emit(std::string_view, std::string) override {}
    std::shared_ptr<sorvel::WindowHandle> window(std::string_view) override { return nullptr; }
    [[noreturn]] void exit(int status) override { std::_Exit(status); }
};

// Incompressible bytes, different for every file.
std::string random_bytes(std::size_t size, uint64_t seed) {
    std::string out(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    // Xorshift steps, each writing the next 8 bytes; when size is not a multiple of 8, the last 1
    // to 7 bytes stay zero.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&out[i], &x, 8);
    }
    return out;
}

// One mount of the server: count files of size bytes each.
struct ModSet {
    const char* mount;
    std::size_t count;
    std::size_t size;
};

// With count 300 and size 1 MiB this gives /many 300 x 1 MiB, /few 30 x 1 MiB and /large 30 x 10
// MiB; max keeps a count below 10 from giving 0 files.
std::vector<ModSet> mod_sets(std::size_t count, std::size_t size) {
    return {{"/many", count, size}, {"/few", std::max<std::size_t>(1, count / 10), size},
            {"/large", std::max<std::size_t>(1, count / 10), size * 10}};
}

// 100 files per folder: i = 250 gives "mods/part2/mod250.bin". The same relative path serves as
// the server route, curl's -o and openssl's argument.
std::string mod_name(std::size_t i) { return "mods/part" + std::to_string(i / 100) + "/mod" + std::to_string(i) + ".bin"; }

int serve(std::size_t count, std::size_t size) {
    sorvel::testkit::HttpServer server;
    uint64_t seed = 1;
    // seed keeps counting across all three sets, so every file of every mount gets a seed of its
    // own.
    for (const ModSet& s : mod_sets(count, size)) {
        std::vector<sorvel::testkit::ListedMod> mods;
        for (std::size_t i = 0; i < s.count; ++i) mods.emplace_back(mod_name(i), random_bytes(s.size, seed++));
        server.route(std::string(s.mount) + "/index.json", sorvel::testkit::answer(200, sorvel::testkit::mod_index_json(mods)));
        sorvel::testkit::serve_files(server, s.mount, mods);
    }
    // Prints "PORT n" for ServerProcess, then blocks until the parent closes this process's input.
    bench::serve_until_input_closes(server.port());
    return 0;
}

int mods_once(const std::string& url, const fs::path& dir) {
    // Read before download_mods runs, so the report can show what the process already held.
    const uint64_t before = bench::vm_hwm_kib();
    QuietApp app;
    auto st = sorvel::download_mods(app, url, kServerId, dir.string());
    if (!st.ok()) {
        std::fprintf(stderr, "download_mods failed: %s\n", st.error().c_str());
        return 1;
    }
    // Writes the one "HWM peak start" line that peak_of_child parses; the failure path returns
    // without it, and the parent then throws.
    bench::report_peak(before);
    return 0;
}

// The folder is emptied before the run so everything is downloaded, and emptied after it so the
// next set starts the same way.
bench::Peak peak_of_one_run(const std::string& url, const fs::path& dir) {
    fs::remove_all(dir);
    const bench::Peak p = bench::peak_of_child({"--mods-once", url, dir.string()});
    fs::remove_all(dir);
    return p;
}

int usage() {
    std::fprintf(stderr, "usage: mods_bench [--cache DIR] [--count N] [--size-kib N] [--rounds N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0)
        return serve(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10) << 10);
    if (argc == 4 && std::strcmp(argv[1], "--mods-once") == 0) return mods_once(argv[2], argv[3]);

    // The default cache lies beside this source file, taken from __FILE__ when it is compiled.
    fs::path cache = fs::path(__FILE__).parent_path() / ".cache";
    std::size_t count = 300, size_kib = 1024;
    int rounds = 3;
    // Options come in pairs after the program name, so a valid argc is odd; an even one is an
    // option without its value.
    if (argc % 2 == 0) return usage();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--cache") cache = argv[i + 1];
        else if (a == "--count") count = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
        else if (a == "--size-kib") size_kib = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
        else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else return usage();
    }
    const std::size_t size = size_kib << 10;
    // Made absolute because curl runs with work as its directory, and curl_out must still name the
    // same place.
    const fs::path work = fs::absolute(cache) / "mods";
    const fs::path install = work / "game";
    const fs::path curl_out = work / "curl";
    fs::create_directories(work);

    // The child gets the same count and size_kib; the constructor waits for its port, and the
    // destructor at the end of main stops it and waits for it.
    bench::ServerProcess server({"--serve", std::to_string(count), std::to_string(size_kib)});
    const std::string base = server.url + "/many";
    const fs::path folder = install / "MODS" / sorvel::server_folder_name(kServerId);

    std::vector<std::string> curl = {"curl", "--silent", "--show-error", "--no-progress-meter", "--fail", "--noproxy", "*", "--parallel",
                                     "--parallel-max", "16", "--create-dirs", "--output-dir", curl_out.string()};
    std::vector<std::string> openssl = {"openssl", "sha1"};
    // One -o name and URL per file of /many, so curl fetches the same set download_mods does, and
    // openssl later hashes those same relative paths.
    for (std::size_t i = 0; i < count; ++i) {
        curl.push_back("-o");
        curl.push_back(mod_name(i));
        curl.push_back(base + "/" + mod_name(i));
        openssl.push_back(mod_name(i));
    }

    std::printf("\n%zu mods of %zu KiB from 127.0.0.1; best of %d rounds\n\n", count, size_kib, rounds);
    QuietApp app;
    Best ours, theirs, check, sha1;

    for (int r = 0; r < rounds; ++r) {
        // Alternate who goes first, so neither always meets a colder server.
        for (int k = 0; k < 2; ++k) {
            // Round 0 runs download_mods then curl, round 1 curl then download_mods, and so on.
            if ((k == 0) == (r % 2 == 0)) {
                // Emptied before each timed run so download_mods always starts from an empty
                // folder.
                fs::remove_all(install);
                const double t0 = now_seconds();
                auto st = sorvel::download_mods(app, base, kServerId, install.string());
                const double t = seconds_since(t0);
                if (!st.ok()) {
                    std::fprintf(stderr, "download_mods failed: %s\n", st.error().c_str());
                    return 1;
                }
                ours.add(t);
            } else {
                fs::remove_all(curl_out);
                theirs.add(bench::time_program(curl, work));
            }
        }
    }
    fs::remove_all(curl_out);
    // install still holds the files from the last timed download_mods. Only round 0's
    // download_mods time is dropped; openssl's round-0 run comes after download_mods has already
    // read the files, so its time is kept.
    for (int r = 0; r < rounds + 1; ++r) {  // the first round also warms the cache
        const double t0 = now_seconds();
        auto st = sorvel::download_mods(app, base, kServerId, install.string());
        const double t = seconds_since(t0);
        if (!st.ok()) {
            std::fprintf(stderr, "download_mods (installed set) failed: %s\n", st.error().c_str());
            return 1;
        }
        if (r > 0) check.add(t);
        sha1.add(bench::time_program(openssl, folder));
    }
    // Cleared so the peak runs, which reuse install as their folder, start empty.
    fs::remove_all(install);

    std::vector<std::pair<std::string, bench::Peak>> peaks;
    for (const ModSet& s : mod_sets(count, size)) {
        // For example "30 x 10240 KiB" for the large set at the defaults.
        const std::string label = std::to_string(s.count) + " x " + std::to_string(s.size >> 10) + " KiB";
        peaks.emplace_back(label, peak_of_one_run(server.url + s.mount, install));
    }

    // The volume of /many only, which is what sections 1 and 2 move.
    const double mib = static_cast<double>(count) * static_cast<double>(size) / 1048576.0;
    auto row = [&](const char* what, double t) { std::printf("  %-44s %8.3f s  %8.1f MiB/s\n", what, t, mib / t); };
    std::printf("1. Into an empty folder\n");
    row("download_mods", ours.t);
    row("curl --parallel --parallel-max 16", theirs.t);
    std::printf("  time ratio download_mods / curl: %.3f  (goal <= 1.1)\n\n", ours.t / theirs.t);
    std::printf("2. The installed set again (SHA-1 checks only)\n");
    row("download_mods", check.t);
    row("openssl sha1", sha1.t);
    // Throughput is the inverse of time, so this is sha1.t / check.t; above 1 means download_mods
    // hashes faster than openssl.
    std::printf("  throughput ratio download_mods / openssl: %.3f  (goal >= 0.85)\n\n", sha1.t / check.t);
    std::printf("3. Peak memory of a process running one download_mods (VmHWM)\n");
    for (auto& [label, p] : peaks)
        std::printf("  %-20s %7.1f MiB  (%.1f MiB before the call)\n", label.c_str(), p.peak_kib / 1024.0,
                    p.start_kib / 1024.0);
    return 0;
}
