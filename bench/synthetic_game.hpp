#pragma once
// A synthetic game for the benchmarks: many files from a few KiB to tens of
// MiB of text-like records mixed with pseudo-random runs, mostly stored as
// LZMA, packed into the three CDN packages. Built once into a cache folder
// and reused.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct GameFile {
    std::string installed;  // path inside the game folder
    uint64_t size = 0;
    bool lzma = false;
    std::string stream;  // the file's LZMA stream, relative to the game's folder ("" when stored)
};

struct SyntheticGame {
    std::filesystem::path dir;  // holds cdn/, streams/, files.tsv
    std::vector<GameFile> files;
    uint64_t total_bytes = 0;
    uint64_t stored_bytes = 0;
    std::filesystem::path cdn_dir() const { return dir / "cdn"; }
};

// Loads the game of about target_bytes from the cache, building it first
// when it is not there.
SyntheticGame load_or_build(const std::filesystem::path& cache, uint64_t target_bytes, unsigned threads);

}  // namespace bench
