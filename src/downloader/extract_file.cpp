/*
 * Writes one listed file from its package's stored sections. It finds the file's stored pieces and
 * looks at the first two bytes to choose LZMA decoding or a raw copy. It then streams block by
 * block into an AtomicFile that replaces the destination only on commit. If decoding fails but the
 * stored size equals the listed length, the output is restarted and the bytes are copied raw.
 */
#include "downloader/extract_file.hpp"

#include "common/atomic_write.hpp"
#include "downloader/lzma.hpp"

namespace sorvel {
namespace {

std::string size_error(const IndexFileEntry& e, uint64_t got) {
    return e.file + ": " + std::to_string(got) + " bytes where the index lists " + std::to_string(e.length);
}

// The first two stored bytes (fewer when the file is shorter).
Result<std::string> first_two(const SectionSource& sections, const std::vector<StoredPiece>& pieces) {
    std::string out;
    for (const auto& p : pieces) {
        if (out.size() == 2) break;
        // For pieces of lengths 1 and 5, one byte comes from each.
        const std::size_t n = std::min<uint64_t>(2 - out.size(), p.len);
        const std::size_t at = out.size();
        out.resize(at + n);
        if (auto s = sections.read(p.section, p.pos, std::span<char>(out.data() + at, n)); !s.ok())
            return Err(s.error());
    }
    return out;
}

}  // namespace

Result<uint64_t> extract_file(const ExtractJob& job) {
    ExtractBlocks blocks;
    // This form allocates a fresh pair of blocks, 2 MiB in all, for each call.
    return extract_file(job, blocks);
}

Result<uint64_t> extract_file(const ExtractJob& job, ExtractBlocks& blocks) {
    // A refused entry fails before any section is read.
    if (!job.refusal.empty()) return Err(job.refusal);
    const IndexFileEntry& e = *job.entry;
    auto pieces = stored_pieces(e, *job.sections);
    if (!pieces.ok()) return Err(pieces.error());
    auto read_error = [&](const std::string& why) { return Err(e.file + ": " + why); };
    auto head = first_two(*job.sections, *pieces);
    if (!head.ok()) return read_error(head.error());
    const uint64_t stored = e.stored_size();
    const bool lzma = is_lzma(*head);

    // Stored bytes are written as they are only when they are the whole file.
    if (!lzma && stored != e.length) return Err(size_error(e, stored));

    auto write_error = [&](const std::string& why) { return Err("write " + e.file + ": " + why); };
    auto out = AtomicFile::create(job.dest);
    if (!out.ok()) return write_error(out.error());
    StoredReader reader(*job.sections, std::move(*pieces), std::span<char>(blocks.in.get(), ExtractBlocks::kSize));

    // Copies the stored bytes as they are; gives the file's error text.
    auto copy_stored = [&]() -> Result<uint64_t> {
        // Rewinding lets the raw copy also run after the decoder has consumed the reader.
        reader.rewind();
        for (;;) {
            auto block = reader.next();
            if (!block.ok()) return read_error(block.error());
            // Reaching the end means every stored byte was written, which here equals e.length
            // because the size was checked earlier.
            if (block->empty()) return e.length;
            if (auto s = out->write(*block); !s.ok()) return write_error(s.error());
        }
    };

    if (lzma) {
        LzmaDecoder decoder(e.length, [&](std::string_view b) { return out->write(b); },
                            std::span<uint8_t>(blocks.out.get(), ExtractBlocks::kSize));
        for (;;) {
            auto block = reader.next();
            if (!block.ok()) return read_error(block.error());
            // Feeding stops at the end of the stored bytes or when the decoder refuses more.
            if (block->empty() || !decoder.feed(*block)) break;
        }
        LzmaOutcome o = decoder.finish();
        if (!o.ok()) {
            // A failure that is not a decode failure came from the write callback.
            if (!o.decode_failed) return write_error(o.error);
            // Data that merely starts like LZMA: kept when it has the file's size.
            if (stored != e.length) return Err(e.file + ": " + o.error);
            // Restart discards the partial decoded output before the raw copy.
            if (auto s = out->restart(); !s.ok()) return write_error(s.error());
            if (auto r = copy_stored(); !r.ok()) return r;
        }
    } else if (auto r = copy_stored(); !r.ok()) {
        return r;
    }
    // Only this commit replaces the destination; any earlier return leaves it untouched.
    if (auto s = out->commit(); !s.ok()) return write_error(s.error());
    return e.length;
}

}  // namespace sorvel
