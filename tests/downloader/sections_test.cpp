#include "downloader/sections.hpp"

#include <gtest/gtest.h>

using namespace sorvel;

namespace {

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
    e.compressed = 1048577;
    EXPECT_EQ(file_sections(e, 1048576), (std::vector<uint32_t>{7, 8}));
    // Numbers past the last section wrap in 32 bits.
    EXPECT_EQ(file_sections(entry(4294967295u, 0, 3), 2), (std::vector<uint32_t>{4294967295u, 0}));
    // Huge spans are counted without overflow and without listing them.
    EXPECT_EQ(section_span_count(entry(0, 0, UINT64_MAX), 1), UINT64_MAX);
    EXPECT_EQ(section_span_count(entry(0, 5, UINT64_MAX), 4096), 1 + (UINT64_MAX - 4091) / 4096 + 1);
}

TEST(Sections, CutsStoredBytesAcrossSections) {
    SectionStore store{{3, "abcd"}, {4, "efgh"}, {5, "ij"}};
    struct Case {
        uint32_t section;
        uint64_t offset, n;
        std::string want;
    };
    const Case cases[] = {{3, 1, 2, "bc"}, {3, 2, 7, "cdefghi"}, {4, 3, 3, "hij"}, {5, 0, 2, "ij"}, {3, 9, 0, ""}};
    for (const auto& c : cases) {
        auto r = extract_raw(entry(c.section, c.offset, c.n), store);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.want);
    }
    auto slices = stored_slices(entry(3, 2, 7), store);
    ASSERT_TRUE(slices.ok());
    ASSERT_EQ(slices->size(), 3u);
    EXPECT_EQ((*slices)[0].data(), store[3].data() + 2);  // views, not copies
}

TEST(Sections, CutErrors) {
    SectionStore store{{3, "abcd"}, {4, "efgh"}};
    struct Case {
        IndexFileEntry e;
        const char* error;
    };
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
    EXPECT_EQ(huge.error(), "Missing section5.dat");
}
