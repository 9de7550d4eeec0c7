/*
 * Finds where a package file's stored bytes lie across consecutive section numbers and copies them
 * out. section_span_count and file_sections predict the touched sections from the section size
 * alone, and union_of_runs merges such predictions into one bounded list. stored_pieces walks the
 * fetched sections' real lengths to split an entry into per-section pieces, which extract_raw
 * copies into one string and StoredReader streams block by block.
 */
#include "downloader/sections.hpp"

#include <algorithm>
#include <limits>

namespace sorvel {

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// This is 2^32, the count of distinct 32-bit section numbers. A run this long or longer covers
// them all.
constexpr uint64_t kSectionNumbers = uint64_t{1} << 32;
}  // namespace

std::optional<uint64_t> MemorySections::length(uint32_t section) const {
    auto it = store_.find(section);
    if (it == store_.end()) return std::nullopt;
    return it->second.size();
}

Status MemorySections::read(uint32_t section, uint64_t pos, std::span<char> out) const {
    auto it = store_.find(section);
    if (it == store_.end() || pos > it->second.size() || out.size() > it->second.size() - pos)
        return Err("section" + std::to_string(section) + ".dat: read outside the section");
    std::copy_n(it->second.data() + pos, out.size(), out.data());
    return Status();
}

uint64_t section_span_count(const IndexFileEntry& entry, uint64_t section_size) {
    const uint64_t s = section_size;
    const uint64_t n = entry.stored_size();
    // Bytes of the entry that fit in its first section. For example, offset 10, size 100 and
    // stored 250 give room 90, rest 160, extra 2 and a count of 3.
    const uint64_t room = entry.offset < s ? s - entry.offset : 0;
    if (n <= room || s == 0) return 1;
    const uint64_t rest = n - room;
    // 1 + ceil(rest / s), neither step allowed to wrap.
    const uint64_t extra = rest / s + (rest % s != 0 ? 1 : 0);
    return extra == kU64Max ? kU64Max : extra + 1;
}

std::vector<uint32_t> file_sections(const IndexFileEntry& entry, uint64_t section_size) {
    const uint64_t count = section_span_count(entry, section_size);
    std::vector<uint32_t> out;
    // The reservation is capped at the number of distinct section numbers, which a saturated count
    // can far exceed.
    out.reserve(static_cast<std::size_t>(std::min(count, kSectionNumbers)));
    uint32_t k = entry.section;
    for (uint64_t i = 0; i < count; ++i) out.push_back(k++);
    return out;
}

std::optional<std::vector<uint32_t>> union_of_runs(std::vector<SectionRun> runs, std::size_t limit) {
    // As closed ranges [lo, hi] of u64, a run that wraps split in two.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.reserve(runs.size());
    for (const auto& r : runs) {
        if (r.count == 0) continue;
        if (r.count >= kSectionNumbers) {  // every number
            ranges.emplace_back(0, kSectionNumbers - 1);
            continue;
        }
        // Computed in 64 bits, so it cannot overflow. For example, first 0xFFFFFFFE and count 3
        // give hi 2^32, which is split into [0xFFFFFFFE, 0xFFFFFFFF] and [0, 0].
        const uint64_t hi = uint64_t{r.first} + r.count - 1;
        if (hi < kSectionNumbers) {
            ranges.emplace_back(r.first, hi);
        } else {
            ranges.emplace_back(r.first, kSectionNumbers - 1);
            ranges.emplace_back(0, hi - kSectionNumbers);
        }
    }
    runs.clear();
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    uint64_t total = 0;
    for (const auto& [lo, hi] : ranges) {
        // Ranges are sorted by lo, so one that overlaps or directly follows the last merged range
        // extends it, and total grows only by the new numbers. back().second is at most 2^32 - 1,
        // so adding 1 cannot wrap.
        if (!merged.empty() && lo <= merged.back().second + 1) {
            if (hi > merged.back().second) {
                total += hi - merged.back().second;
                merged.back().second = hi;
            }
        } else {
            merged.emplace_back(lo, hi);
            total += hi - lo + 1;
        }
        // Checked after each range, so the function gives up before building a list longer than
        // limit.
        if (total > limit) return std::nullopt;
    }
    std::vector<uint32_t> out;
    out.reserve(static_cast<std::size_t>(total));
    for (const auto& [lo, hi] : merged)
        for (uint64_t k = lo; k <= hi; ++k) out.push_back(static_cast<uint32_t>(k));
    return out;
}

Result<std::vector<StoredPiece>> stored_pieces(const IndexFileEntry& entry, const SectionSource& sections) {
    std::vector<StoredPiece> pieces;
    uint64_t missing = entry.stored_size();
    uint32_t k = entry.section;
    uint64_t p = entry.offset;
    while (missing > 0) {
        auto len = sections.length(k);
        if (!len) return Err("Missing section" + std::to_string(k) + ".dat");
        // Also rejects a start offset at or past the first section's end, and any later section of
        // length zero.
        if (p >= *len)
            return Err("No data in section" + std::to_string(k) + ".dat at offset " + std::to_string(p) +
                       " (len=" + std::to_string(*len) + ")");
        // For example, offset 90 and stored size 150 over 100-byte sections give the pieces (k,
        // 90, 10), (k+1, 0, 100) and (k+2, 0, 40).
        const uint64_t take = std::min(*len - p, missing);
        pieces.push_back(StoredPiece{k, p, take});
        missing -= take;
        // Later pieces start at the beginning of their section. k wraps in 32 bits, matching
        // file_sections.
        ++k;
        p = 0;
    }
    return pieces;
}

Result<std::string> extract_raw(const IndexFileEntry& entry, const SectionSource& sections) {
    auto pieces = stored_pieces(entry, sections);
    if (!pieces.ok()) return Err(pieces.error());
    // The pieces lie in fetched sections, so their total (the stored size)
    // is known to be backed by real bytes before anything is allocated.
    std::string out;
    out.resize(static_cast<std::size_t>(entry.stored_size()));
    std::size_t at = 0;
    for (const auto& piece : *pieces) {
        const auto n = static_cast<std::size_t>(piece.len);
        if (auto s = sections.read(piece.section, piece.pos, std::span<char>(out.data() + at, n)); !s.ok())
            return Err(s.error());
        at += n;
    }
    return out;
}

Result<std::string> extract_raw(const IndexFileEntry& entry, const SectionStore& store) {
    return extract_raw(entry, MemorySections(store));
}

StoredReader::StoredReader(const SectionSource& sections, std::vector<StoredPiece> pieces, std::size_t block)
    : sections_(sections), pieces_(std::move(pieces)) {
    block = std::max<std::size_t>(block, 1);
    own_.reset(new char[block]);  // not cleared: every byte handed out is read first
    buf_ = std::span<char>(own_.get(), block);
}

StoredReader::StoredReader(const SectionSource& sections, std::vector<StoredPiece> pieces, std::span<char> buffer)
    : sections_(sections), pieces_(std::move(pieces)), buf_(buffer) {}

Result<std::string_view> StoredReader::next() {
    // Skips pieces already read in full, so the cursor rests on a piece with bytes left or past
    // the end.
    while (piece_ < pieces_.size() && done_in_piece_ == pieces_[piece_].len) {
        ++piece_;
        done_in_piece_ = 0;
    }
    if (piece_ >= pieces_.size()) return std::string_view();
    const StoredPiece& p = pieces_[piece_];
    // A block never spans two pieces: it is the smaller of what remains of this piece and the
    // buffer size.
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(p.len - done_in_piece_, buf_.size()));
    if (auto s = sections_.read(p.section, p.pos + done_in_piece_, std::span<char>(buf_.data(), n)); !s.ok())
        return Err(s.error());
    done_in_piece_ += n;
    return std::string_view(buf_.data(), n);
}

void StoredReader::rewind() {
    // Only the cursor is reset; the pieces and buffer are reused.
    piece_ = 0;
    done_in_piece_ = 0;
}

}  // namespace sorvel
