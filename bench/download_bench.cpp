// Benchmark of download_game and verify_game_files on a synthetic game of
// about 1 GiB served from 127.0.0.1, side by side with references:
//   1. download_game into an empty folder vs the floor of its two phases:
//      curl fetching the same sections from the same server with as many
//      transfers at once as download_game runs (the fetch floor: the faster
//      of one `curl --parallel` and that many curl processes), and
//      liblzma decoding the same streams in this process on as many threads
//      as the worker pool has and writing the same files (the decode floor);
//      and vs `xz --format=lzma -d` over the same streams on as many
//      processes. The launcher and the floors alternate in every round.
//   2. the peak memory of one download_game for games of several sizes;
//   3. verify_game_files vs `openssl sha1` and `sha1sum` (page cache warm);
//   4. download_game on the complete tree (MD5 checks only) vs `md5sum`.
//
//   download_bench [--cache DIR] [--size-mb N] [--rounds N] [--memory-sizes A,B,C|none]
//                  [--busy N] [--only-download 1] [--xz 0]
//   download_bench --serve CDN_DIR    (the server process it starts itself)
//   download_bench --download-once URL DIR   (one run in a process of its own)
//   download_bench --floor-once CACHE SIZE_MB DIR  (the decode floor once, e.g. under perf)
//
// --busy N keeps N spinning processes running during the measurements (they
// end with the benchmark, however it ends); --only-download 1 stops after 1;
// --xz 0 leaves xz out.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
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
using bench::now_seconds;
using bench::seconds_since;
using bench::ServerProcess;

namespace {

// Processor time of this process so far (all its threads), in seconds.
double process_cpu_seconds() {
    timespec ts;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Processor time of the children waited for so far, in seconds.
double children_cpu_seconds() {
    rusage ru;
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Records when each progress phase was last seen, and the process's
// processor time then.
class TimedApp : public sorvel::AppHandle {
public:
    void emit(std::string_view event, std::string payload) override {
        const double t = now_seconds();
        const double cpu = process_cpu_seconds();
        std::lock_guard lk(m_);
        if (event != "download-progress") return;
        auto at = payload.find("\"status\":\"");
        if (at == std::string::npos) return;
        std::string status = payload.substr(at + 10, payload.find('"', at + 10) - at - 10);
        if (status == "verifying") last_verifying = t, cpu_verifying = cpu;
        if (status == "downloading") last_downloading = t, cpu_downloading = cpu;
        if (status == "completed") completed = t, cpu_completed = cpu;
    }
    std::shared_ptr<sorvel::WindowHandle> window(std::string_view) override { return nullptr; }
    [[noreturn]] void exit(int status) override { std::_Exit(status); }

    std::mutex m_;
    double last_verifying = 0, last_downloading = 0, completed = 0;
    double cpu_verifying = 0, cpu_downloading = 0, cpu_completed = 0;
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


// Every round of one measure, with its spread.
struct Rounds {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    std::vector<double> sorted() const {
        auto s = v;
        std::sort(s.begin(), s.end());
        return s;
    }
    double best() const { return sorted().front(); }
    double worst() const { return sorted().back(); }
    double median() const {
        auto s = sorted();
        const std::size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    // (worst - best) / best
    double spread() const { return (worst() - best()) / best(); }
};

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Processes that spin until the benchmark ends, however it ends.
class BusyLoops {
public:
    explicit BusyLoops(unsigned n) {
        const pid_t parent = ::getpid();
        for (unsigned i = 0; i < n; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                for (volatile uint64_t x = 0;; x = x + 1) {
                }
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t p : pids_) ::kill(p, SIGKILL);
        for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    }
    std::size_t count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// The section files of the CDN as URL paths, in the order download_game
// asks for them (packages in table order, sections ascending).
std::vector<std::string> section_paths(const fs::path& cdn_dir) {
    struct Key {
        int package;
        unsigned long section;
        std::string rel;
    };
    std::vector<Key> keys;
    for (auto& e : fs::recursive_directory_iterator(cdn_dir)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || name.rfind("section", 0) != 0) continue;
        const std::string rel = fs::relative(e.path(), cdn_dir).generic_string();
        const int package = rel.rfind("Tracks/", 0) == 0 ? 1 : rel.rfind("en/", 0) == 0 ? 2 : 0;
        keys.push_back({package, std::strtoul(name.c_str() + 7, nullptr, 10), rel});
    }
    std::sort(keys.begin(), keys.end(),
              [](const Key& a, const Key& b) { return std::tie(a.package, a.section) < std::tie(b.package, b.section); });
    std::vector<std::string> out;
    for (auto& k : keys) out.push_back(k.rel);
    return out;
}

// A curl command line that fetches the given sections, each to its own file
// in the output folder; `parallel` > 0 runs them as that many transfers at
// once in the one process.
std::vector<std::string> curl_args(const std::vector<std::string>& rel, const std::string& base,
                                   std::size_t parallel, const fs::path& out_dir) {
    std::vector<std::string> args = {"curl", "--silent", "--no-progress-meter", "--show-error", "--fail",
                                     "--noproxy", "*", "--output-dir", out_dir.string()};
    if (parallel > 0) {
        for (const char* a : {"--parallel", "--parallel-immediate", "--parallel-max"}) args.push_back(a);
        args.push_back(std::to_string(parallel));
    }
    for (auto& r : rel) {
        std::string flat = r;
        std::replace(flat.begin(), flat.end(), '/', '_');
        args.push_back("-o");
        args.push_back(flat);
        args.push_back(base + "/" + r);
    }
    return args;
}

// Seconds for `n` curl processes at once, process i fetching sections i,
// i + n, i + 2n, ... one after another over one connection.
double time_curl_processes(const std::vector<std::string>& rel, const std::string& base, std::size_t n,
                           const fs::path& out_dir) {
    std::vector<std::vector<std::string>> cmds(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::string> share;
        for (std::size_t k = i; k < rel.size(); k += n) share.push_back(rel[k]);
        cmds[i] = curl_args(share, base, 0, out_dir);
    }
    std::atomic<bool> failed{false};
    const double t0 = now_seconds();
    std::vector<std::thread> waiters;
    for (auto& c : cmds)
        waiters.emplace_back([&c, &failed, &out_dir] {
            if (bench::run_program(c, out_dir) != 0) failed = true;
        });
    for (auto& w : waiters) w.join();
    const double t = seconds_since(t0);
    if (failed) throw std::runtime_error("curl failed to fetch a section");
    return t;
}

std::vector<bench::FloorJob> floor_jobs_of(const bench::SyntheticGame& game, const fs::path& stored_from,
                                           const fs::path& floor_dir) {
    std::vector<bench::FloorJob> jobs;
    for (auto& f : game.files)
        jobs.push_back({f.lzma ? game.dir / f.stream : stored_from / f.installed, floor_dir / f.installed, f.size,
                        f.lzma});
    return jobs;
}

// The decode floor once into dir, for the game of size_mb in the cache
// (stored files are copied from its installed tree "install", which must be
// there: a --download-once into it first).
int floor_once(const fs::path& cache, uint64_t size_mb, const fs::path& dir) {
    const auto game = bench::load_or_build(cache, size_mb << 20, 1);
    fs::remove_all(dir);
    const unsigned pool = static_cast<unsigned>(sorvel::worker_pool_size(sorvel::rt::available_parallelism()));
    const double t = bench::time_inprocess_floor(floor_jobs_of(game, game.dir / "install", dir), pool);
    std::printf("decode floor: %.3f s on %u threads\n", t, pool);
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--download-once") == 0) return download_once(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "--floor-once") == 0)
        return floor_once(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);

    const char* usage =
        "usage: download_bench [--cache DIR] [--size-mb N] [--rounds N] [--memory-sizes A,B,C|none] [--busy N] "
        "[--only-download 1] [--xz 0]\n";
    fs::path cache = fs::path(__FILE__).parent_path() / ".cache";
    uint64_t size_mb = 1100;
    int rounds = 2;
    std::vector<uint64_t> memory_sizes = {300, 1100, 2000};
    unsigned busy = 0;
    bool only_download = false;
    bool with_xz = true;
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
        else if (a == "--busy") busy = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (a == "--only-download") only_download = std::atoi(argv[i + 1]) != 0;
        else if (a == "--xz") with_xz = std::atoi(argv[i + 1]) != 0;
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
    const fs::path fetch_dir = game.dir / "fetch-floor";
    const std::vector<bench::FloorJob> floor_jobs = floor_jobs_of(game, install, floor_dir);
    const std::size_t transfers = sorvel::section_transfers(cpus, 1048576);
    TimedApp app;

    std::printf("\nSynthetic game: %zu files (%zu LZMA), %.1f MiB installed, %.1f MiB stored in %zu sections\n",
                game.files.size(), lzma_files, mib(game.total_bytes), mib(game.stored_bytes), sections);
    std::printf("Processors: %u; extraction pool, floor threads and xz processes: %u; section transfers and curl "
                "--parallel-max: %zu; %d rounds\n",
                cpus, pool, transfers, rounds);
    BusyLoops loops(busy);
    if (busy) std::printf("Busy loops running beside the measures: %zu\n", loops.count());
    std::printf("\n");

    // 1. Full download vs the fetch and decode floors and xz, alternating who
    // goes first.
    Rounds cpu_full, cpu_extraction, cpu_floor, cpu_curl_one, cpu_curl_many, cpu_whole_ratio, cpu_extract_ratio;
    Rounds after_completed;  // from the last event to the return
    Rounds floor, fetch, curl_one, curl_many, xz, full, sections_phase, extraction_phase, checks_phase, whole_ratio, extract_ratio,
        fetch_ratio;
    {
        ServerProcess server(serve_args(game.cdn_dir()));
        const auto rel = section_paths(game.cdn_dir());
        const auto curl = curl_args(rel, server.url, transfers, fetch_dir);
        bench::warm_page_cache(streams);
        std::printf("1. Download into an empty folder, every round (s); load average before each round\n");
        std::printf("  %5s %8s %8s %9s %10s | %8s %8s %8s | %8s | %7s %7s %7s  %s\n", "round", "download", "checks",
                    "sections", "extraction", "fetch", "decode", "f+d", "xz", "whole/", "extr/", "sect/", "load");
        std::printf("  %5s %8s %8s %9s %10s | %8s %8s %8s | %8s | %7s %7s %7s\n", "", "", "", "", "", "curl", "floor",
                    "floor", "", "f+d", "decode", "fetch");
        auto run_download = [&] {
            fs::remove_all(install);
            const double c0 = process_cpu_seconds();
            const double t0 = now_seconds();
            auto st = sorvel::download_game(app, server.url, install.string());
            const double t = seconds_since(t0);
            cpu_full.add(process_cpu_seconds() - c0);
            cpu_extraction.add(app.cpu_completed - app.cpu_downloading);
            if (!st.ok()) {
                std::fprintf(stderr, "download_game failed: %s\n", st.error().c_str());
                std::exit(1);
            }
            full.add(t);
            checks_phase.add(app.last_verifying - t0);
            sections_phase.add(app.last_downloading - app.last_verifying);
            extraction_phase.add(app.completed - app.last_downloading);
            after_completed.add(t0 + t - app.completed);
        };
        // The decode floor copies the stored files from the installed tree,
        // so the first round starts with the download.
        auto run_floors = [&] {
            // The fetch floor: the faster of one curl with `transfers`
            // transfers at once and `transfers` curl processes at once.
            fs::remove_all(fetch_dir);
            fs::create_directories(fetch_dir);
            double c0 = children_cpu_seconds();
            curl_one.add(bench::time_program(curl, fetch_dir));
            cpu_curl_one.add(children_cpu_seconds() - c0);
            fs::remove_all(fetch_dir);
            fs::create_directories(fetch_dir);
            c0 = children_cpu_seconds();
            curl_many.add(time_curl_processes(rel, server.url, transfers, fetch_dir));
            cpu_curl_many.add(children_cpu_seconds() - c0);
            fs::remove_all(fetch_dir);
            fetch.add(std::min(curl_one.v.back(), curl_many.v.back()));
            fs::remove_all(floor_dir);
            c0 = process_cpu_seconds();
            floor.add(bench::time_inprocess_floor(floor_jobs, pool));
            cpu_floor.add(process_cpu_seconds() - c0);
            fs::remove_all(floor_dir);
        };
        // One round first that is not counted: the server, the page cache
        // and the allocators of both sides are warm in every counted round.
        for (int r = -1; r < rounds; ++r) {
            const std::string load = load_average();
            if (r < 0 || r % 2 == 0) {
                run_download();
                run_floors();
            } else {
                run_floors();
                run_download();
            }
            xz.add(with_xz && r >= 0 ? bench::time_parallel_xz(streams, pool) : 0.0);
            if (r < 0) {
                std::printf("  %5s %8.3f %8.3f %9.3f %10.3f | %8.3f %8.3f  (warm-up, not counted)\n", "w",
                            full.v.back(), checks_phase.v.back(), sections_phase.v.back(), extraction_phase.v.back(),
                            fetch.v.back(), floor.v.back());
                for (Rounds* x : {&full, &after_completed, &checks_phase, &sections_phase, &extraction_phase, &fetch, &curl_one,
                                  &curl_many, &floor, &xz, &cpu_full, &cpu_extraction, &cpu_floor, &cpu_curl_one,
                                  &cpu_curl_many})
                    x->v.pop_back();
                continue;
            }
            const double both = fetch.v.back() + floor.v.back();
            whole_ratio.add(full.v.back() / both);
            extract_ratio.add(extraction_phase.v.back() / floor.v.back());
            fetch_ratio.add(sections_phase.v.back() / fetch.v.back());
            cpu_whole_ratio.add(cpu_full.v.back() /
                                (std::min(cpu_curl_one.v.back(), cpu_curl_many.v.back()) + cpu_floor.v.back()));
            cpu_extract_ratio.add(cpu_extraction.v.back() / cpu_floor.v.back());
            std::printf("  %5d %8.3f %8.3f %9.3f %10.3f | %8.3f %8.3f %8.3f | %8.3f | %7.3f %7.3f %7.3f  %s%s\n",
                        r + 1, full.v.back(), checks_phase.v.back(), sections_phase.v.back(),
                        extraction_phase.v.back(), fetch.v.back(), floor.v.back(), both, xz.v.back(),
                        whole_ratio.v.back(), extract_ratio.v.back(), fetch_ratio.v.back(), load.c_str(),
                        r % 2 ? "  (floors first)" : "");
            std::printf("        processor seconds: download %.3f (extraction %.3f), curl %.3f / %.3f processes, "
                        "decode floor %.3f; ratios whole %.3f, extraction %.3f\n",
                        cpu_full.v.back(), cpu_extraction.v.back(), cpu_curl_one.v.back(), cpu_curl_many.v.back(),
                        cpu_floor.v.back(), cpu_whole_ratio.v.back(), cpu_extract_ratio.v.back());
            std::fflush(stdout);
        }
        std::printf("  curl fetched %zu section files; load average at the end %s\n", rel.size(),
                    load_average().c_str());
    }
    auto summary = [&](const char* what, const Rounds& x) {
        std::printf("  %-34s best %7.3f  median %7.3f  worst %7.3f  spread %5.1f %%\n", what, x.best(), x.median(),
                    x.worst(), 100 * x.spread());
    };
    std::printf("\n");
    summary("download_game (s)", full);
    summary("  checks (s)", checks_phase);
    summary("  sections (s)", sections_phase);
    summary("  extraction (s)", extraction_phase);
    summary("  after \"completed\" (s)", after_completed);
    summary("fetch floor: curl (s)", fetch);
    summary("  one curl, --parallel-max (s)", curl_one);
    summary("  curl processes at once (s)", curl_many);
    summary("decode floor: liblzma (s)", floor);
    if (with_xz) summary("xz --format=lzma -d (s)", xz);
    summary("whole / (fetch + decode floor)", whole_ratio);
    summary("extraction / decode floor", extract_ratio);
    summary("sections / fetch floor", fetch_ratio);
    summary("processor s: download", cpu_full);
    summary("processor s: extraction", cpu_extraction);
    summary("processor s: decode floor", cpu_floor);
    summary("processor s: whole / (curl + decode)", cpu_whole_ratio);
    summary("processor s: extraction / decode", cpu_extract_ratio);
    std::printf("  goals: whole at most 1.03 of fetch + decode floor, extraction at most 1.02 of the decode floor\n");
    if (with_xz) std::printf("  download / xz (medians): %.3f\n", full.median() / xz.median());
    std::printf("\n");
    if (only_download) {
        fs::remove_all(install);
        return 0;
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
    Rounds verify, t_openssl, t_sha1sum;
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
        const double o = bench::time_program(openssl, install);
        const double h = bench::time_program(sha1sum, install);
        if (r > 0) {
            verify.add(t);
            t_openssl.add(o);
            t_sha1sum.add(h);
        }
    }

    // 4. A run on the complete tree: only the MD5 checks.
    Rounds rerun, t_md5sum;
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
    // Every round, then the best (with its throughput), median and spread.
    auto row = [&](const char* what, const Rounds& x) {
        std::printf("  %-22s", what);
        for (double t : x.v) std::printf(" %7.3f", t);
        std::printf("  | best %.3f s (%.1f MiB/s), median %.3f s, spread %.1f %%\n", x.best(), total_mib / x.best(),
                    x.median(), 100 * x.spread());
    };
    std::printf("2. Peak memory of a process running one download_game into an empty folder\n");
    for (const auto& p : peaks)
        std::printf("  game of %6.0f MiB installed (%6.0f MiB stored): VmHWM %6.1f MiB (%.1f MiB before the call)\n",
                    p.installed_mib, p.stored_mib, p.peak_kib / 1024.0, p.start_kib / 1024.0);
    std::printf("\n");

    std::printf("3. Verification (%zu bad files)\n", bad);
    row("verify_game_files", verify);
    row("openssl sha1", t_openssl);
    row("sha1sum", t_sha1sum);
    std::printf("  throughput ratio verify / openssl: best %.3f, median %.3f  (goal >= 0.85)\n",
                t_openssl.best() / verify.best(), t_openssl.median() / verify.median());
    std::printf("  throughput ratio verify / sha1sum: best %.3f, median %.3f\n\n", t_sha1sum.best() / verify.best(),
                t_sha1sum.median() / verify.median());

    std::printf("4. download_game on the complete tree (MD5 checks only)\n");
    row("download_game", rerun);
    row("md5sum", t_md5sum);
    std::printf("  throughput ratio download_game / md5sum: best %.3f, median %.3f\n", t_md5sum.best() / rerun.best(),
                t_md5sum.median() / rerun.median());
    fs::remove_all(install);
    return bad == 0 ? 0 : 1;
}
