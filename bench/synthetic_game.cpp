/*
 * Builds a deterministic synthetic game in a cache folder, once per size tag, and loads its file
 * list back. plan draws every file's package, folder, size, compression and content seed from a
 * fixed-seed generator, so the same target always gives the same plan. build makes the contents on
 * a thread pool, writes LZMA streams under streams/, packs every file into three CDN packages
 * under cdn/ and writes one tab-separated line per file to files.tsv. The COMPLETE marker is
 * written last, and load_or_build rebuilds whenever it is absent, so an interrupted build is
 * started over rather than reused.
 */
#include "synthetic_game.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/digest.hpp"
#include "kit/cdn_fixture.hpp"

namespace bench {
namespace fs = std::filesystem;
using namespace sorvel::testkit;

namespace {

// Part of the cache tag, so changing it makes load_or_build build into a new folder instead of
// reusing an old one.
constexpr int kVersion = 2;
// 1 MiB, given to every package as its firstcab value.
constexpr uint64_t kSectionSize = 1048576;
// Indexed by Planned::package: package 0 has no suffix, 1 gets "/Tracks" and 2 gets "/en".
const char* const kSuffixes[] = {"", "/Tracks", "/en"};

// One file of the plan; its index in the plan names it (f<i>.bin), names its stream file
// (streams/<i>.lzma) and fixes its seed.
struct Planned {
    int package;
    std::string path, file;
    uint64_t size;
    bool lzma;
    uint64_t seed;
};

// A fixed plan: 85 % small files (4 KiB .. 1 MiB), 15 % large ones (1 MiB ..
// 40 MiB), log-uniform sizes; 90 % LZMA; spread over the three packages.
std::vector<Planned> plan(uint64_t target) {
    // Fixed seed, so every call with the same target yields the same plan.
    uint64_t x = 42;
    auto rnd = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    // The top 53 bits of a draw divided by 2^53 give a double in [0, 1).
    auto uniform = [&] { return static_cast<double>(rnd() >> 11) / 9007199254740992.0; };
    // Uniform in log space: between 4096 and 1 MiB a draw of 0.5 gives 64 KiB, the geometric
    // middle.
    auto log_uniform = [&](double lo, double hi) { return std::exp(std::log(lo) + uniform() * (std::log(hi) - std::log(lo))); };
    std::vector<Planned> out;
    uint64_t total = 0;
    // Stops only once the sum reaches the target, so the plan overshoots by up to the last file's
    // size; a target of 0 gives an empty plan.
    while (total < target) {
        Planned p;
        double r = uniform();
        // About 70 % of files go to package 0, 25 % to package 1 and 5 % to package 2.
        p.package = r < 0.70 ? 0 : r < 0.95 ? 1 : 2;
        const char* top = p.package == 0 ? "Data" : p.package == 1 ? "Tracks" : "Speech";
        // One of 24 subfolders, D0 to D23, under the package's top folder.
        p.path = "CDN/" + std::string(top) + "/D" + std::to_string(rnd() % 24);
        p.file = "f" + std::to_string(out.size()) + ".bin";
        p.size = static_cast<uint64_t>(uniform() < 0.85 ? log_uniform(4096, 1 << 20) : log_uniform(1 << 20, 40 << 20));
        p.lzma = uniform() < 0.90;
        // Distinct per file, so no two files share a content seed.
        p.seed = 1000 + out.size();
        total += p.size;
        out.push_back(std::move(p));
    }
    return out;
}

std::string tag_for(uint64_t target) {
    // Counts whole MiB only: a target of 512 MiB gives "game-v2-512mb", and anything under 1 MiB
    // gives "0mb".
    return "game-v" + std::to_string(kVersion) + "-" + std::to_string(target >> 20) + "mb";
}

// Parses the lines build writes: installed path, size, a 0/1 LZMA flag and the stream path, tab
// separated; if the file cannot be opened the list is empty.
std::vector<GameFile> read_manifest(const fs::path& tsv) {
    std::vector<GameFile> files;
    std::ifstream in(tsv);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        GameFile f;
        int lzma = 0;
        std::getline(ls, f.installed, '\t');
        ls >> f.size >> lzma;
        // Skips the tab before the stream path, which is empty for stored files.
        ls.ignore(1);
        std::getline(ls, f.stream);
        f.lzma = lzma != 0;
        files.push_back(std::move(f));
    }
    return files;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void build(const fs::path& dir, uint64_t target, unsigned threads) {
    const auto t0 = std::chrono::steady_clock::now();
    // Clears whatever an earlier interrupted build left behind.
    fs::remove_all(dir);
    fs::create_directories(dir / "streams");
    const auto planned = plan(target);
    std::printf("Building a synthetic game of %zu files (%.0f MiB) in %s on %u threads...\n", planned.size(),
                target / 1048576.0, dir.c_str(), threads);
    std::fflush(stdout);

    struct Made {
        std::string stored, md5, sha1;
    };
    // One slot per planned file, filled by whichever thread takes it; no two threads share a slot,
    // so the vector needs no lock.
    std::vector<Made> made(planned.size());
    // Largest first, so that no big file is left for the end.
    std::vector<std::size_t> order(planned.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return planned[a].size > planned[b].size; });
    std::atomic<std::size_t> next{0}, done{0};
    auto work = [&] {
        // Each fetch_add hands out the next position in size order until every file has been
        // taken.
        for (std::size_t k; (k = next.fetch_add(1)) < planned.size();) {
            const std::size_t i = order[k];
            const Planned& p = planned[i];
            std::string content = sample_content(p.size, p.seed);
            made[i].md5 = sorvel::md5_base64(content);
            made[i].sha1 = sorvel::sha1_hex(content);
            if (p.lzma) {
                // The compressed stream goes to its own file and is also kept as the stored bytes
                // for the CDN; stored files keep their raw content instead.
                made[i].stored = lzma_alone_compress(content, 6);
                write_bytes(dir / "streams" / (std::to_string(i) + ".lzma"), made[i].stored);
            } else {
                made[i].stored = std::move(content);
            }
            // Counts finished files, which may finish in a different order than they were claimed.
            std::size_t n = ++done;
            if (n % 50 == 0) {
                std::printf("  %zu/%zu files\n", n, planned.size());
                std::fflush(stdout);
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();

    std::vector<CdnPackage> packages(3);
    for (int k = 0; k < 3; ++k) {
        packages[k].suffix = kSuffixes[k];
        packages[k].firstcab = kSectionSize;
    }
    std::string checksums;
    // Written under a temporary name and renamed only after the CDN has been written.
    std::ofstream tsv(dir / "files.tsv.part");
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const Planned& p = planned[i];
        CdnFile f;
        f.path = p.path;
        f.file = p.file;
        f.stored = std::move(made[i].stored);
        f.hash_text = made[i].md5;
        f.length_text = std::to_string(p.size);
        const std::string installed = f.installed_path();
        // One line per file: the SHA-1 in hex, a space and the installed path, shipped as
        // unpacked/checksums.dat.
        checksums += made[i].sha1 + " " + installed + "\n";
        tsv << installed << '\t' << p.size << '\t' << (p.lzma ? 1 : 0) << '\t'
            << (p.lzma ? "streams/" + std::to_string(i) + ".lzma" : "") << '\n';
        packages[p.package].files.push_back(std::move(f));
    }
    tsv.close();
    CdnLayout layout = build_cdn(packages);
    // The packages' stored bytes were moved in and are not needed once the layout is built.
    packages.clear();
    layout.files["unpacked/checksums.dat"] = checksums;
    layout.write_to(dir / "cdn");
    fs::rename(dir / "files.tsv.part", dir / "files.tsv");
    // Written last, so its presence tells load_or_build that every other part is in place.
    write_bytes(dir / "COMPLETE", tag_for(target) + "\n");
    std::printf("  built in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

SyntheticGame load_or_build(const fs::path& cache, uint64_t target, unsigned threads) {
    SyntheticGame g;
    g.dir = cache / tag_for(target);
    if (!fs::exists(g.dir / "COMPLETE")) build(g.dir, target, threads);
    g.files = read_manifest(g.dir / "files.tsv");
    for (const auto& f : g.files) {
        g.total_bytes += f.size;
        // The stored size is the LZMA stream's file size, or the plain size for stored files.
        g.stored_bytes += f.lzma ? fs::file_size(g.dir / f.stream) : f.size;
    }
    return g;
}

}  // namespace bench
