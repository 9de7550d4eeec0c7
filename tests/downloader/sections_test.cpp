/*
 * Checks the downloader's section arithmetic: which numbered sections a stored file spans, how
 * many there are without listing them, the merged set of several runs, and cutting a file's bytes
 * out of sections held in memory. `entry` builds an index entry whose stored length is `length`.
 * The cases then run `file_sections`, `section_span_count`, `union_of_runs`, `extract_raw`,
 * `stored_pieces` and `StoredReader` against hand-worked answers. They include errors that name
 * the section file at fault.
 */
#include "downloader/sections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace sorvel;

namespace {

// Sets only the section, offset and plain length, leaving `compressed` as a default-constructed
// entry has it.
IndexFileEntry entry(uint32_t section, uint64_t offset, uint64_t stored) {
    IndexFileEntry e;
    e.section = section;
    e.offset = offset;
    e.length = stored;
    return e;
}

}  // namespace

TEST(Sections, SpanOfAFile) {
    struct Case {
        uint64_t offset, n;
        std::vector<uint32_t> want;
    };
    // Section size is 1048576. 1000000 + 48576 ends exactly at the section's end, so one more byte
    // spills into section 8, and 1000000 + 2146000 = 3146000 reaches the fourth section. An empty
    // file still lists its own section. An offset of 2000000, already past the first section's
    // end, leaves that section no room, so all 10 bytes count from section 8.
    const Case cases[] = {
        {1000000, 48576, {7}},
        {1000000, 48577, {7, 8}},
        {1000000, 2146000, {7, 8, 9, 10}},
        {0, 1048576, {7}},
        {0, 0, {7}},
        {2000000, 10, {7, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(file_sections(entry(7, c.offset, c.n), 1048576), c.want) << c.offset << "+" << c.n;

    // The stored size is `compressed` when present.
    auto e = entry(7, 0, 10);
    // Ten plain bytes would fit, but the stored 1048577 bytes overrun section 7 by one.
    e.compressed = 1048577;
    EXPECT_EQ(file_sections(e, 1048576), (std::vector<uint32_t>{7, 8}));
    // Numbers past the last section wrap in 32 bits.
    EXPECT_EQ(file_sections(entry(4294967295u, 0, 3), 2), (std::vector<uint32_t>{4294967295u, 0}));
    // Huge spans are counted without overflow and without listing them.
    EXPECT_EQ(section_span_count(entry(0, 0, UINT64_MAX), 1), UINT64_MAX);
    // With one-byte sections the first holds one byte, so the count above is 1 + (UINT64_MAX - 1)
    // exactly. Here offset 5 leaves 4091 bytes in section 0, and the remaining UINT64_MAX - 4091
    // bytes need a rounded-up number of further sections. That is written as floor plus one
    // because the division is not exact.
    EXPECT_EQ(section_span_count(entry(0, 5, UINT64_MAX), 4096), 1 + (UINT64_MAX - 4091) / 4096 + 1);
}

TEST(Sections, SpanCountHoldsForEveryInput) {
    // Against exact 128-bit arithmetic, saturated at the u64 maximum, on the
    // edges of the range and on random inputs.
    auto exact = [](uint64_t offset, uint64_t n, uint64_t s) -> uint64_t {
        // Reference count: the first section takes `room` bytes, zero when the offset is at or
        // past its end, and each further section takes `s`. The 128-bit math keeps `n - room + s -
        // 1` from wrapping.
        const unsigned __int128 room = offset < s ? s - offset : 0;
        if (n <= room) return 1;
        const unsigned __int128 count = 1 + (n - room + s - 1) / s;
        // Counts beyond u64 are clamped to its maximum, which is what `section_span_count` must
        // return.
        return count > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(count);
    };
    const uint64_t edges[] = {0, 1, 2, 3, 4095, 4096, 4097, 1048576, UINT32_MAX, uint64_t{1} << 63,
                              UINT64_MAX - 4096, UINT64_MAX - 2, UINT64_MAX - 1, UINT64_MAX};
    for (uint64_t s : edges) {
        // Zero-size sections are left out because the reference divides by `s`.
        if (s == 0) continue;
        for (uint64_t offset : edges)
            for (uint64_t n : edges)
                ASSERT_EQ(section_span_count(entry(0, offset, n), s), exact(offset, n, s))
                    << "offset " << offset << " n " << n << " s " << s;
    }
    // A fixed seed makes every run test the same inputs, so a failure repeats.
    uint64_t x = 88172645463325252ull;
    // One 64-bit xorshift step. Shifting the result right by a pseudo-random 0 to 63 bits spreads
    // values over all magnitudes instead of clustering near 2^64.
    auto rnd = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x >> (x % 64);  // every magnitude
    };
    for (int i = 0; i < 200000; ++i) {
        // `s` is kept at least 1 for the same division reason as the edge loop.
        const uint64_t s = std::max<uint64_t>(1, rnd()), offset = rnd(), n = rnd();
        ASSERT_EQ(section_span_count(entry(0, offset, n), s), exact(offset, n, s))
            << "offset " << offset << " n " << n << " s " << s;
    }
}

TEST(Sections, UnionOfRuns) {
    using V = std::vector<uint32_t>;
    struct Case {
        std::vector<SectionRun> runs;
        std::size_t limit;
        std::optional<V> want;
    };
    // Each run is a first section and a count. The answer is sorted and free of duplicates, or
    // nullopt once the merged set holds more sections than `limit`, as with 6 against 5. Runs of
    // 2^40 sections, or two whose counts together overflow u64, must give nullopt without being
    // listed.
    const Case cases[] = {
        {{}, 10, V{}},
        {{{7, 1}, {7, 1}, {3, 2}}, 10, V{3, 4, 7}},
        {{{5, 3}, {6, 4}, {10, 1}}, 10, V{5, 6, 7, 8, 9, 10}},  // overlapping and adjacent runs merge
        {{{4294967294u, 3}}, 10, V{0, 4294967294u, 4294967295u}},  // wraps in 32 bits
        {{{5, 3}, {6, 4}, {10, 1}}, 5, std::nullopt},
        {{{0, uint64_t{1} << 40}}, 1u << 17, std::nullopt},  // far more than the limit: no listing
        {{{0, UINT64_MAX}, {9, UINT64_MAX}}, 1u << 17, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(union_of_runs(c.runs, c.limit), c.want);
}

TEST(Sections, CutsStoredBytesAcrossSections) {
    // Sections 3, 4 and 5 hold 4, 4 and 2 bytes, so 7 bytes from offset 2 of section 3 take "cd",
    // all of "efgh" and then "i".
    SectionStore store{{3, "abcd"}, {4, "efgh"}, {5, "ij"}};
    struct Case {
        uint32_t section;
        uint64_t offset, n;
        std::string want;
    };
    // A zero-length cut succeeds with an empty string even at offset 9, past the end of section 3.
    const Case cases[] = {{3, 1, 2, "bc"}, {3, 2, 7, "cdefghi"}, {4, 3, 3, "hij"}, {5, 0, 2, "ij"}, {3, 9, 0, ""}};
    for (const auto& c : cases) {
        auto r = extract_raw(entry(c.section, c.offset, c.n), store);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.want);
    }
    // The same cut as three pieces: from position 2 of section 3, all of section 4, and one byte
    // of section 5.
    auto pieces = stored_pieces(entry(3, 2, 7), MemorySections(store));
    ASSERT_TRUE(pieces.ok());
    ASSERT_EQ(pieces->size(), 3u);
    EXPECT_EQ((*pieces)[0].pos, 2u);
    EXPECT_EQ((*pieces)[2].len, 1u);

    // Read back in blocks of any size, across the section borders.
    for (std::size_t block : {1, 2, 3, 100}) {
        const MemorySections source(store);
        StoredReader reader(source, *pieces, block);
        // The round after `rewind` must give the same bytes again; an empty block marks the end.
        for (int round = 0; round < 2; ++round) {
            std::string got;
            for (;;) {
                auto b = reader.next();
                ASSERT_TRUE(b.ok()) << b.error();
                if (b->empty()) break;
                EXPECT_LE(b->size(), block);
                got += *b;
            }
            EXPECT_EQ(got, "cdefghi") << block;
            reader.rewind();
        }
    }
}

TEST(Sections, CutErrors) {
    SectionStore store{{3, "abcd"}, {4, "efgh"}};
    struct Case {
        IndexFileEntry e;
        const char* error;
    };
    // An offset equal to the section's length is an error even though data would follow in section
    // 4, and the message carries that length.
    const Case cases[] = {
        {entry(2, 0, 1), "Missing section2.dat"},
        {entry(4, 0, 9), "Missing section5.dat"},  // runs on into a section not downloaded
        {entry(3, 4, 10), "No data in section3.dat at offset 4 (len=4)"},
        {entry(3, 100, 1), "No data in section3.dat at offset 100 (len=4)"},
    };
    for (const auto& c : cases) {
        auto r = extract_raw(c.e, store);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    // A stored size far beyond the sections fails instead of allocating it.
    auto huge = extract_raw(entry(3, 0, UINT64_MAX), store);
    ASSERT_FALSE(huge.ok());
    // Sections 3 and 4 are used first; the error names section 5, the first one absent.
    EXPECT_EQ(huge.error(), "Missing section5.dat");
}
