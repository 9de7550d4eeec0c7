/*
 * Tests the LZMA decoder. is_lzma checks the two-byte marker on contiguous or sliced input,
 * decompress_lzma returns the whole output or an error text, and decode_lzma feeds output chunks
 * to a sink from a list of input slices and reports an error text plus a decode_failed flag. The
 * expected length passed in is binding: output must match it exactly, and it bounds the memory the
 * stream header may ask for. Input comes from the fixture's lzma_alone_compress, with or without a
 * size in the header.
 */
#include "downloader/lzma.hpp"

#include <gtest/gtest.h>

#include "kit/cdn_fixture.hpp"

using namespace sorvel;
using testkit::lzma_alone_compress;
using testkit::sample_content;

TEST(Lzma, TestLooksAtTheFirstTwoBytesOnly) {
    using namespace std::string_literals;
    EXPECT_TRUE(is_lzma("\x5D\x00"s));
    EXPECT_TRUE(is_lzma("\x5D\x00garbage"s));
    // One byte alone is too short to match.
    EXPECT_FALSE(is_lzma("\x5D"s));
    EXPECT_FALSE(is_lzma("\x5D\x01\x00"s));
    EXPECT_FALSE(is_lzma(""s));
    // Across slices, also when the first slice holds one byte.
    std::string_view split[] = {"\x5D", std::string_view("\x00z", 2)};
    EXPECT_TRUE(is_lzma(split));
    std::string_view lone[] = {"\x5D"};
    // A single one-byte slice cannot supply the second marker byte.
    EXPECT_FALSE(is_lzma(lone));
}

TEST(Lzma, DecodesStreamsWithAndWithoutSizeInTheHeader) {
    const std::string data = sample_content(300000, 1);
    for (bool sized : {false, true}) {
        // sized picks whether the header records the length or the stream ends with an end marker;
        // both must decode to the same text.
        std::string packed = lzma_alone_compress(data, 6, sized);
        auto r = decompress_lzma(packed, data.size());
        ASSERT_TRUE(r.ok()) << sized << ": " << r.error();
        EXPECT_TRUE(*r == data);
    }
    // An empty input with an expected length of 0 decodes to an empty string.
    auto empty = decompress_lzma(lzma_alone_compress("", 1), 0);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty->empty());
}

TEST(Lzma, DecodesFromSlicesCutAnywhere) {
    const std::string data = sample_content(20000, 2);
    const std::string packed = lzma_alone_compress(data, 6);
    // Cuts at 1 and 2 split the marker, 13 falls just past the 13-byte header (properties,
    // dictionary size, then the 8-byte size field written at offset 5 below), and the last two
    // split the compressed body.
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{13}, packed.size() / 2, packed.size() - 1}) {
        std::string_view slices[] = {std::string_view(packed).substr(0, cut), std::string_view(packed).substr(cut)};
        std::string out;
        auto o = decode_lzma(slices, data.size(), [&](std::string_view b) {
            out.append(b);
            return Status();
        });
        // decode_lzma reports through an outcome's error field, not through a result's error().
        ASSERT_TRUE(o.ok()) << cut << ": " << o.error;
        EXPECT_TRUE(out == data) << cut;
    }
}

TEST(Lzma, OutputMustHaveExactlyTheExpectedLength) {
    const std::string data = sample_content(5000, 3);
    for (bool sized : {false, true}) {
        const std::string packed = lzma_alone_compress(data, 6, sized);
        // Expecting one byte fewer names the limit in the error; expecting one byte more only
        // guarantees the common prefix, because the message depends on the header form.
        auto longer = decompress_lzma(packed, data.size() - 1);
        ASSERT_FALSE(longer.ok());
        EXPECT_EQ(longer.error(), "LZMA decompress error: stream holds more than the expected 4999 bytes");
        auto shorter = decompress_lzma(packed, data.size() + 1);
        ASSERT_FALSE(shorter.ok());
        EXPECT_EQ(shorter.error().rfind("LZMA decompress error: ", 0), 0u) << shorter.error();
    }
    // End-marker stream: it ends early, and says so.
    auto shorter = decompress_lzma(lzma_alone_compress(data, 6), data.size() + 1);
    EXPECT_EQ(shorter.error(), "LZMA decompress error: stream ended after 5000 of 5001 bytes");
}

TEST(Lzma, HeaderNeverDrivesAllocation) {
    // The header claims 1 TiB; the index expects 10 bytes: refused at byte 11.
    std::string packed = lzma_alone_compress(std::string(1 << 20, 'a'), 1, true);
    const uint64_t claim = uint64_t{1} << 40;
    for (int i = 0; i < 8; ++i) packed[5 + i] = static_cast<char>((claim >> (8 * i)) & 0xFF);
    auto r = decompress_lzma(packed, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "LZMA decompress error: stream holds more than the expected 10 bytes");

    // A dictionary of 4 GiB for a small file is cut to the file's size.
    std::string dict = lzma_alone_compress("abc", 1);
    // Bytes 1 to 4 hold the dictionary size; setting them all to 0xFF asks for about 4 GiB.
    dict[1] = dict[2] = dict[3] = dict[4] = '\xFF';
    auto small = decompress_lzma(dict, 3);
    ASSERT_TRUE(small.ok()) << small.error();
    EXPECT_EQ(*small, "abc");
    // For a file the index says is huge, it is refused, not allocated.
    auto big = decompress_lzma(dict, uint64_t{1} << 40);
    ASSERT_FALSE(big.ok());
    // The dictionary is only cut to the expected size, so a huge expected size leaves a huge
    // request, which the decoder refuses.
    EXPECT_EQ(big.error(), "LZMA decompress error: memory usage limit reached");
}

TEST(Lzma, BrokenStreamsAndSinkFaults) {
    using namespace std::string_literals;
    // The first five bytes look like a header; the rest is not an LZMA stream.
    auto junk = decompress_lzma("\x5D\x00\x00\x10\x00garbage that is not lzma at all"s, 100);
    ASSERT_FALSE(junk.ok());
    EXPECT_EQ(junk.error().rfind("LZMA decompress error: ", 0), 0u);

    const std::string data = sample_content(50000, 4);
    std::string packed = lzma_alone_compress(data, 6);
    // Half the stream ends mid-data, which yields the end-of-input error.
    auto truncated = decompress_lzma(std::string_view(packed).substr(0, packed.size() / 2), data.size());
    ASSERT_FALSE(truncated.ok());
    EXPECT_EQ(truncated.error(), "LZMA decompress error: unexpected end of input");

    std::string_view one[] = {packed};
    // A sink error is passed through as is, and decode_failed stays false so callers can tell it
    // apart from a bad stream.
    auto o = decode_lzma(one, data.size(), [](std::string_view) { return Status(Err("disk full")); });
    EXPECT_FALSE(o.decode_failed);
    EXPECT_EQ(o.error, "disk full");
}
