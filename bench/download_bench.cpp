// Benchmark of download_game and verify_game_files on a synthetic game of
// about 1 GiB served from 127.0.0.1, side by side with references:
//   1. download_game into an empty folder vs liblzma decoding the same
//      streams in this process on as many threads as the worker pool has and
//      writing the same files (the floor), and vs `xz --format=lzma -d` over
//      the same streams on as many processes;
//   2. the peak memory of one download_game for games of several sizes;
//   3. verify_game_files vs `openssl sha1` and `sha1sum` (page cache warm);
//   4. download_game on the complete tree (MD5 checks only) vs `md5sum`.
//
//   download_bench [--cache DIR] [--size-mb N] [--rounds N] [--memory-sizes A,B,C|none]
//   download_bench --serve CDN_DIR    (the server process it starts itself)
//   download_bench --download-once URL DIR   (one run in a process of its own)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/app_handle.hpp"
#include "common/runtime.hpp"
#include "decode_floor.hpp"
#include "downloader/download_game.hpp"
#include "downloader/verify_repair.hpp"
#include "downloader/worker_pool.hpp"
#include "host_tools.hpp"
#include "kit/cdn_fixture.hpp"
#include "kit/http_server.hpp"
#include "self_process.hpp"
#include "synthetic_game.hpp"

namespace fs = std::filesystem;
using bench::Best;
using bench::now_seconds;
using bench::seconds_since;
using bench::ServerProcess;

namespace {

// Records when each progress phase was last seen.
class TimedApp : public sorvel::AppHandle {
public:
    void emit(std::string_view event, std::string payload) override {
        const double t = now_seconds();
        std::lock_guard lk(m_);
        if (event != "download-progress") return;
        auto at = payload.find("\"status\":\"");
        if (at == std::string::npos) return;
        std::string status = payload.substr(at + 10, payload.find('"', at + 10) - at - 10);
        if (status == "verifying") last_verifying = t;
        if (status == "downloading") last_downloading = t;
        if (status == "completed") completed = t;
    }
    std::shared_ptr<sorvel::WindowHandle> window(std::string_view) override { return nullptr; }
    [[noreturn]] void exit(int status) override { std::_Exit(status); }

    std::mutex m_;
    double last_verifying = 0, last_downloading = 0, completed = 0;
};

// One download_game in a fresh process, so that its peak memory is its own.
int download_once(const std::string& url, const fs::path& dir) {
    const uint64_t before = bench::vm_hwm_kib();
    TimedApp app;
    auto st = sorvel::download_game(app, url, dir.string());
    if (!st.ok()) {
        std::fprintf(stderr, "download_game failed: %s\n", st.error().c_str());
        return 1;
    }
    bench::report_peak(before);
    return 0;
}

int serve(const fs::path& cdn_dir) {
    auto layout = sorvel::testkit::CdnLayout::read_from(cdn_dir);
    sorvel::testkit::HttpServer server;
    layout.serve(server);
    layout.files.clear();
    bench::serve_until_input_closes(server.port());
    return 0;
}

double mib(uint64_t b) { return b / 1048576.0; }

// A server process of this program's own for the CDN in cdn_dir.
std::vector<std::string> serve_args(const fs::path& cdn_dir) { return {"--serve", cdn_dir.string()}; }

struct PeakMemory {
    uint64_t size_mb = 0;
    double installed_mib = 0, stored_mib = 0;
    uint64_t peak_kib = 0, start_kib = 0;
};

// Peak memory of a process that runs one download_game into an empty folder.
PeakMemory measure_peak(const fs::path& cache, uint64_t size_mb, unsigned threads) {
    const auto game = bench::load_or_build(cache, size_mb << 20, threads);
    ServerProcess server(serve_args(game.cdn_dir()));
    const fs::path install = game.dir / "install-peak";
    fs::remove_all(install);
    PeakMemory m;
    m.size_mb = size_mb;
    m.installed_mib = mib(game.total_bytes);
    m.stored_mib = mib(game.stored_bytes);
    const bench::Peak p = bench::peak_of_child({"--download-once", server.url, install.string()});
    m.peak_kib = p.peak_kib;
    m.start_kib = p.start_kib;
    fs::remove_all(install);
    return m;
}

std::vector<uint64_t> parse_sizes(const std::string& text) {
    std::vector<uint64_t> out;
    if (text == "none") return out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(std::strtoull(part.c_str(), nullptr, 10));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--download-once") == 0) return download_once(argv[2], argv[3]);

    const char* usage = "usage: download_bench [--cache DIR] [--size-mb N] [--rounds N] [--memory-sizes A,B,C|none]\n";
    fs::path cache = fs::path(__FILE__).parent_path() / ".cache";
    uint64_t size_mb = 1100;
    int rounds = 2;
    std::vector<uint64_t> memory_sizes = {300, 1100, 2000};
    if (argc % 2 == 0) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--cache") cache = argv[i + 1];
        else if (a == "--size-mb") size_mb = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--memory-sizes") memory_sizes = parse_sizes(argv[i + 1]);
        else {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
    }

    const unsigned cpus = sorvel::rt::available_parallelism();
    const unsigned pool = static_cast<unsigned>(sorvel::worker_pool_size(cpus));
    const unsigned build_threads = std::max(1u, std::thread::hardware_concurrency());
    const auto game = bench::load_or_build(cache, size_mb << 20, build_threads);
    std::vector<fs::path> streams;
    std::vector<std::string> rel_names;
    std::size_t lzma_files = 0;
    for (auto& f : game.files) {
        if (f.lzma) {
            streams.push_back(game.dir / f.stream);
            ++lzma_files;
        }
        rel_names.push_back(f.installed);
    }
    std::size_t sections = 0;
    for (auto& e : fs::recursive_directory_iterator(game.cdn_dir()))
        sections += e.path().filename().string().rfind("section", 0) == 0;

    const fs::path install = game.dir / "install";
    const fs::path floor_dir = game.dir / "floor";
    std::vector<bench::FloorJob> floor_jobs;
    for (auto& f : game.files)
        floor_jobs.push_back({f.lzma ? game.dir / f.stream : install / f.installed, floor_dir / f.installed, f.size,
                              f.lzma});
    TimedApp app;

    std::printf("\nSynthetic game: %zu files (%zu LZMA), %.1f MiB installed, %.1f MiB stored in %zu sections\n",
                game.files.size(), lzma_files, mib(game.total_bytes), mib(game.stored_bytes), sections);
    std::printf("Processors: %u; extraction pool, floor threads and xz processes: %u; best of %d rounds\n\n", cpus,
                pool, rounds);

    // 1. Full download vs the in-process floor and xz.
    Best floor, xz, full, sections_phase, extraction_phase, checks_phase;
    {
        ServerProcess server(serve_args(game.cdn_dir()));
        bench::warm_page_cache(streams);
        for (int r = 0; r < rounds; ++r) {
            fs::remove_all(install);
            const double t0 = now_seconds();
            auto st = sorvel::download_game(app, server.url, install.string());
            const double t = seconds_since(t0);
            if (!st.ok()) {
                std::fprintf(stderr, "download_game failed: %s\n", st.error().c_str());
                return 1;
            }
            full.add(t);
            checks_phase.add(app.last_verifying - t0);
            sections_phase.add(app.last_downloading - app.last_verifying);
            extraction_phase.add(app.completed - app.last_downloading);

            fs::remove_all(floor_dir);
            floor.add(bench::time_inprocess_floor(floor_jobs, pool));
            fs::remove_all(floor_dir);
            xz.add(bench::time_parallel_xz(streams, pool));
        }
    }

    // 2. Peak memory for several game sizes, each in a fresh process.
    std::vector<PeakMemory> peaks;
    for (uint64_t mb : memory_sizes) peaks.push_back(measure_peak(cache, mb, build_threads));

    ServerProcess server(serve_args(game.cdn_dir()));
    // 3. Verification vs openssl and sha1sum, page cache warm.
    std::vector<std::string> openssl = {"openssl", "sha1"}, sha1sum = {"sha1sum"}, md5sum = {"md5sum"};
    for (auto& n : rel_names) {
        openssl.push_back(n);
        sha1sum.push_back(n);
        md5sum.push_back(n);
    }
    Best verify, t_openssl, t_sha1sum;
    std::size_t bad = 0;
    for (int r = 0; r < rounds + 1; ++r) {  // the first round also warms the cache
        const double t0 = now_seconds();
        auto res = sorvel::verify_game_files(app, server.url, install.string());
        const double t = seconds_since(t0);
        if (!res.ok()) {
            std::fprintf(stderr, "verify_game_files failed: %s\n", res.error().c_str());
            return 1;
        }
        bad = res->size();
        if (r > 0) verify.add(t);
        t_openssl.add(bench::time_program(openssl, install));
        t_sha1sum.add(bench::time_program(sha1sum, install));
    }

    // 4. A run on the complete tree: only the MD5 checks.
    Best rerun, t_md5sum;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = now_seconds();
        auto st = sorvel::download_game(app, server.url, install.string());
        rerun.add(seconds_since(t0));
        if (!st.ok()) {
            std::fprintf(stderr, "download_game (complete tree) failed: %s\n", st.error().c_str());
            return 1;
        }
        t_md5sum.add(bench::time_program(md5sum, install));
    }

    const double total_mib = mib(game.total_bytes);
    auto row = [&](const char* what, double t, const char* note = "") {
        std::printf("  %-44s %8.3f s  %8.1f MiB/s  %s\n", what, t, total_mib / t, note);
    };
    std::printf("1. Download into an empty folder\n");
    row("download_game", full.t);
    std::printf("     checks %.3f s, sections %.3f s, extraction %.3f s (best of each)\n", checks_phase.t,
                sections_phase.t, extraction_phase.t);
    row("floor: liblzma in-process, same threads", floor.t);
    row("xz --format=lzma -d, parallel processes", xz.t);
    std::printf("  ratio download / in-process floor: %.3f  (goal <= 1.05)\n", full.t / floor.t);
    std::printf("  ratio extraction phase / in-process floor: %.3f\n", extraction_phase.t / floor.t);
    std::printf("  ratio download / xz: %.3f\n\n", full.t / xz.t);

    std::printf("2. Peak memory of a process running one download_game into an empty folder\n");
    for (const auto& p : peaks)
        std::printf("  game of %6.0f MiB installed (%6.0f MiB stored): VmHWM %6.1f MiB (%.1f MiB before the call)\n",
                    p.installed_mib, p.stored_mib, p.peak_kib / 1024.0, p.start_kib / 1024.0);
    std::printf("\n");

    std::printf("3. Verification (%zu bad files)\n", bad);
    row("verify_game_files", verify.t);
    row("openssl sha1", t_openssl.t);
    row("sha1sum", t_sha1sum.t);
    std::printf("  throughput ratio verify / openssl: %.3f  (goal >= 0.85)\n", t_openssl.t / verify.t);
    std::printf("  throughput ratio verify / sha1sum: %.3f\n\n", t_sha1sum.t / verify.t);

    std::printf("4. download_game on the complete tree (MD5 checks only)\n");
    row("download_game", rerun.t);
    row("md5sum", t_md5sum.t);
    std::printf("  throughput ratio download_game / md5sum: %.3f\n", t_md5sum.t / rerun.t);
    fs::remove_all(install);
    return bad == 0 ? 0 : 1;
}
