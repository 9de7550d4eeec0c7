#pragma once
// The fetched sections of one game download, kept on disk rather than in
// memory: one file in the game folder (or, while that does not exist yet,
// its nearest existing parent) that has no name, so it goes away when the
// download ends, however it ends.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "downloader/sections.hpp"

namespace sorvel {

class SectionSpool {
public:
    // Fails with "Cannot keep the downloaded sections in <folder>: <why>".
    static Result<std::unique_ptr<SectionSpool>> create(const std::filesystem::path& game);
    ~SectionSpool();
    SectionSpool(const SectionSpool&) = delete;
    SectionSpool& operator=(const SectionSpool&) = delete;

    // Stores bytes; gives where they start. Safe from many threads at once.
    Result<uint64_t> append(std::string_view bytes);
    // Sets aside `length` bytes for one writer; gives where they start.
    uint64_t reserve(uint64_t length) { return end_.fetch_add(length); }
    // Stores bytes at `at`, inside a stretch that reserve() gave.
    Status write_at(uint64_t at, std::string_view bytes);
    // Exactly out.size() bytes from `at` on. Safe from many threads at once.
    Status read(uint64_t at, std::span<char> out) const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    SectionSpool(std::filesystem::path folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
    std::filesystem::path folder_;
    int fd_;
    std::atomic<uint64_t> end_{0};
};

// Where one stored section lies in the spool.
struct SpoolExtent {
    uint64_t at = 0;
    uint64_t length = 0;
};

// One package's sections in a spool.
class SpooledSections final : public SectionSource {
public:
    explicit SpooledSections(const SectionSpool* spool = nullptr) : spool_(spool) {}
    void set_spool(const SectionSpool* spool) { spool_ = spool; }
    void add(uint32_t section, SpoolExtent where) { extents_[section] = where; }

    std::optional<uint64_t> length(uint32_t section) const override;
    Status read(uint32_t section, uint64_t pos, std::span<char> out) const override;

private:
    const SectionSpool* spool_;
    std::map<uint32_t, SpoolExtent> extents_;
};

}  // namespace sorvel
