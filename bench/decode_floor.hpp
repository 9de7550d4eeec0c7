#pragma once
// The reference for the download's extraction: liblzma decoding the same
// streams in this process, on a given number of threads, and writing the
// same files; stored files are copied. Nothing else: no requests, no
// checks, no events.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace bench {

struct FloorJob {
    std::filesystem::path source;  // the LZMA stream, or the stored file's bytes
    std::filesystem::path dest;
    uint64_t length = 0;  // of the file written
    bool lzma = false;
};

// Seconds to run every job on `threads` threads, largest files first.
// Throws when a stream does not decode or a file cannot be written.
double time_inprocess_floor(std::vector<FloorJob> jobs, unsigned threads);

}  // namespace bench
