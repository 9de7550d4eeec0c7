#pragma once
// Section files of a package: which sections a file's stored bytes touch,
// and cutting those bytes out of the fetched sections.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "downloader/package_index.hpp"

namespace sorvel {

// Section number -> complete bytes of "section<N>.dat" of one package.
using SectionStore = std::map<uint32_t, std::string>;

// Read access to the fetched sections of one package, wherever they are kept.
class SectionSource {
public:
    virtual ~SectionSource() = default;
    // The section's length; nothing when it was not fetched.
    virtual std::optional<uint64_t> length(uint32_t section) const = 0;
    // Exactly out.size() bytes from `pos` on; the range lies within length().
    virtual Status read(uint32_t section, uint64_t pos, std::span<char> out) const = 0;
};

// Sections held in memory.
class MemorySections final : public SectionSource {
public:
    explicit MemorySections(const SectionStore& store) : store_(store) {}
    std::optional<uint64_t> length(uint32_t section) const override;
    Status read(uint32_t section, uint64_t pos, std::span<char> out) const override;

private:
    const SectionStore& store_;
};

// How many sections the entry's stored bytes touch (at least 1), saturated
// at the u64 maximum. A section size of 0 counts as "all in the first one";
// callers refuse such an index before they get here.
uint64_t section_span_count(const IndexFileEntry& entry, uint64_t section_size);

// The section numbers, ascending from entry.section (wrapping in 32 bits).
// Lists section_span_count() numbers: callers bound that first.
std::vector<uint32_t> file_sections(const IndexFileEntry& entry, uint64_t section_size);

// `count` consecutive section numbers from `first`, wrapping in 32 bits.
struct SectionRun {
    uint32_t first = 0;
    uint64_t count = 0;
};

// The distinct section numbers of all runs, ascending; nothing when there
// are more than `limit` of them. Time and memory do not depend on the runs'
// lengths, only on how many runs there are and on `limit`.
std::optional<std::vector<uint32_t>> union_of_runs(std::vector<SectionRun> runs, std::size_t limit);

// One stretch of a file's stored bytes inside one section.
struct StoredPiece {
    uint32_t section = 0;
    uint64_t pos = 0;
    uint64_t len = 0;
};

// Where the entry's stored bytes lie, in order. Fails with
// "Missing section<N>.dat" or "No data in section<N>.dat at offset <P> (len=<L>)".
Result<std::vector<StoredPiece>> stored_pieces(const IndexFileEntry& entry, const SectionSource& sections);

// The entry's stored bytes in one buffer of exactly stored_size() bytes.
Result<std::string> extract_raw(const IndexFileEntry& entry, const SectionSource& sections);
Result<std::string> extract_raw(const IndexFileEntry& entry, const SectionStore& store);

// Reads a file's stored bytes in blocks of at most `block` bytes.
class StoredReader {
public:
    StoredReader(const SectionSource& sections, std::vector<StoredPiece> pieces, std::size_t block);
    // Reads into `buffer` (not owned, at least 1 byte), blocks of its size.
    StoredReader(const SectionSource& sections, std::vector<StoredPiece> pieces, std::span<char> buffer);
    // The next block (valid until the next call); empty at the end.
    Result<std::string_view> next();
    // Back to the first byte.
    void rewind();

private:
    const SectionSource& sections_;
    std::vector<StoredPiece> pieces_;
    std::unique_ptr<char[]> own_;
    std::span<char> buf_;
    std::size_t piece_ = 0;
    uint64_t done_in_piece_ = 0;
};

}  // namespace sorvel
