#include "downloader/extract_file.hpp"

#include "common/atomic_write.hpp"
#include "downloader/lzma.hpp"

namespace sorvel {
namespace {

Status write_slices(AtomicFile& out, const std::vector<std::string_view>& slices) {
    for (auto s : slices)
        if (auto st = out.write(s); !st.ok()) return st;
    return Status();
}

std::string size_error(const IndexFileEntry& e, uint64_t got) {
    return e.file + ": " + std::to_string(got) + " bytes where the index lists " + std::to_string(e.length);
}

}  // namespace

Result<uint64_t> extract_file(const ExtractJob& job) {
    if (!job.refusal.empty()) return Err(job.refusal);
    const IndexFileEntry& e = *job.entry;
    auto slices = stored_slices(e, *job.store);
    if (!slices.ok()) return Err(slices.error());
    const uint64_t stored = e.stored_size();
    const bool lzma = is_lzma(std::span<const std::string_view>(*slices));

    // Stored bytes are written as they are only when they are the whole file.
    if (!lzma && stored != e.length) return Err(size_error(e, stored));

    auto write_error = [&](const std::string& why) { return Err("write " + e.file + ": " + why); };
    auto out = AtomicFile::create(job.dest);
    if (!out.ok()) return write_error(out.error());

    if (lzma) {
        LzmaOutcome o = decode_lzma(*slices, e.length, [&](std::string_view b) { return out->write(b); });
        if (!o.ok()) {
            if (!o.decode_failed) return write_error(o.error);
            // Data that merely starts like LZMA: kept when it has the file's size.
            if (stored != e.length) return Err(e.file + ": " + o.error);
            if (auto s = out->restart(); !s.ok()) return write_error(s.error());
            if (auto s = write_slices(*out, *slices); !s.ok()) return write_error(s.error());
        }
    } else if (auto s = write_slices(*out, *slices); !s.ok()) {
        return write_error(s.error());
    }
    if (auto s = out->commit(); !s.ok()) return write_error(s.error());
    return e.length;
}

}  // namespace sorvel
