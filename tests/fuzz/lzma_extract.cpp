// Cutting a file's stored bytes out of its sections and decoding them.
//
// Input: a 15-byte head, then the bytes of the sections.
//   0      first section (0-3)          1      offset in it (0-63)
//   2-5    length, u32 LE (at most 4 MiB)
//   6      bit 0: a compressed size is given
//   7-10   compressed size, u32 LE
//   11     where to cut the stream in two for the sliced decode
//   12     number of sections (1-4)
//   13-14  section size, u16 LE (the last section takes the rest)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "downloader/lzma.hpp"
#include "downloader/sections.hpp"

using namespace sorvel;

namespace {
uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    constexpr std::size_t kHead = 15;
    if (size < kHead) return 0;
    IndexFileEntry e;
    e.section = data[0] % 4;
    e.offset = data[1] % 64;
    e.length = u32(data + 2) % ((uint64_t{1} << 22) + 1);
    if (data[6] & 1) e.compressed = u32(data + 7);
    const std::size_t cut = data[11];
    const std::size_t count = 1 + data[12] % 4;
    const std::size_t section_size = std::max<std::size_t>(1, data[13] | data[14] << 8);

    SectionStore store;
    std::string_view rest(reinterpret_cast<const char*>(data) + kHead, size - kHead);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t n = k + 1 == count ? rest.size() : std::min(section_size, rest.size());
        store.emplace(static_cast<uint32_t>(k), std::string(rest.substr(0, n)));
        rest.remove_prefix(n);
    }

    auto raw = extract_raw(e, store);
    if (!raw.ok()) return 0;
    if (raw->size() != e.stored_size()) std::abort();

    const MemorySections source(store);
    auto pieces = stored_pieces(e, source);
    if (!pieces.ok()) std::abort();
    StoredReader reader(source, *pieces, 1 + cut);
    std::string again;
    for (;;) {
        auto b = reader.next();
        if (!b.ok()) std::abort();
        if (b->empty()) break;
        again += *b;
    }
    if (again != *raw) std::abort();

    if (!is_lzma(*raw)) return 0;
    // Whole, and in two slices cut anywhere: the same outcome.
    auto whole = decompress_lzma(*raw, e.length);
    if (whole.ok() && whole->size() != e.length) std::abort();
    const std::size_t at = std::min(cut, raw->size());
    std::string_view slices[] = {std::string_view(*raw).substr(0, at), std::string_view(*raw).substr(at)};
    std::string out;
    LzmaOutcome o = decode_lzma(slices, e.length, [&](std::string_view b) {
        out.append(b);
        return Status();
    });
    if (o.ok() != whole.ok() || (o.ok() && out != *whole)) std::abort();
    return 0;
}
