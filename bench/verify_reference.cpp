// The reference of bench/verify_events.sh: one verify_game_files in a fresh
// process whose events go nowhere, so its time is the list's fetch and the
// checks (existence and SHA-1 of every listed file) alone.
//
//   verify_reference <cdnUrl> <gamePath>
//
// Prints one JSON line: {"seconds", "events", "bad", "hwm_kib"}.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "common/app_handle.hpp"
#include "downloader/verify_repair.hpp"
#include "self_process.hpp"

namespace {

class CountingApp final : public sorvel::AppHandle {
public:
    void emit(std::string_view, std::string) override { ++events; }
    std::shared_ptr<sorvel::WindowHandle> window(std::string_view) override { return nullptr; }
    [[noreturn]] void exit(int status) override { std::exit(status); }
    uint64_t events = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: verify_reference <cdnUrl> <gamePath>\n");
        return 2;
    }
    CountingApp app;
    const auto t0 = std::chrono::steady_clock::now();
    auto bad = sorvel::verify_game_files(app, argv[1], argv[2]);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!bad.ok()) {
        std::fprintf(stderr, "verify_reference: %s\n", bad.error().c_str());
        return 1;
    }
    std::printf("{\"seconds\":%.4f,\"events\":%llu,\"bad\":%zu,\"hwm_kib\":%llu}\n", s,
                static_cast<unsigned long long>(app.events), bad->size(),
                static_cast<unsigned long long>(bench::vm_hwm_kib()));
    return 0;
}
