#pragma once
// Outside programs for the benchmark's reference figures, started directly
// (no shell) with their output thrown away.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// Runs argv in cwd with stdin from stdin_path ("" = /dev/null) and stdout to
// /dev/null; gives the exit status (-1 when it could not start).
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                const std::filesystem::path& stdin_path = {});

// Seconds to decode every stream with `xz --format=lzma -d`, `procs` xz
// processes at a time, streams taken in the given order. Throws when an xz
// run fails.
double time_parallel_xz(const std::vector<std::filesystem::path>& streams, unsigned procs);

// Seconds to run argv (in cwd) once; throws when it fails.
double time_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

double seconds_since(double t0);
double now_seconds();

// The shortest of the times added.
struct Best {
    double t = 1e300;
    void add(double x) { t = std::min(t, x); }
};

// Reads every file once so that it sits in the page cache.
void warm_page_cache(const std::vector<std::filesystem::path>& files);

}  // namespace bench
