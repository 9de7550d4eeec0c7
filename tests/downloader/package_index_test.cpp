/*
 * Tests parse_index_xml, which reads a package index: the header's firstcab becomes section_size,
 * and each fileinfo element becomes a file entry, in document order. It also tests the strict
 * number readers parse_index_u64 and parse_index_u32 behind those fields. A field whose text is
 * not a number reads as zero, entities are decoded, and CDATA and comments are not taken as text.
 * Reader errors keep the XML reader's own message with line and column, and an entry-count bound
 * gives an over_limit error.
 */
#include "downloader/package_index.hpp"

#include <gtest/gtest.h>

using namespace sorvel;

namespace {

// The failure is recorded with gtest and an empty index is returned, so a failed parse never gets
// dereferenced.
PackageIndex parse_ok(const std::string& doc) {
    auto r = parse_index_xml(doc);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : PackageIndex{};
}

// Wraps body in a single fileinfo under an index root.
std::string one_entry(const std::string& body) { return "<index><fileinfo>" + body + "</fileinfo></index>"; }

}  // namespace

TEST(PackageIndex, ReadsHeaderAndEntriesInDocumentOrder) {
    auto idx = parse_ok(R"(<?xml version="1.0"?>
<index>
  <header><length>99</length><firstcab>4096</firstcab></header>
  <fileinfo>
    <path>CDN/Data &amp; More</path><file>a.bin</file><hash>kAFQmDzST7DWlj99KOF/cg==</hash>
    <length>3</length><compressed>20</compressed><section>7</section><offset>100</offset>
  </fileinfo>
  <fileinfo><path>CDN</path><file>b.dll</file><length>5</length><section>8</section><offset>0</offset></fileinfo>
</index>)");
    EXPECT_EQ(idx.section_size, 4096u);
    ASSERT_EQ(idx.files.size(), 2u);
    const auto& a = idx.files[0];
    // Entities in element text are decoded, here &amp; into &.
    EXPECT_EQ(a.path, "CDN/Data & More");
    EXPECT_EQ(a.file, "a.bin");
    EXPECT_EQ(a.hash, "kAFQmDzST7DWlj99KOF/cg==");
    EXPECT_EQ(a.length, 3u);
    EXPECT_EQ(a.compressed, 20u);
    // stored_size is the compressed size when <compressed> is present.
    EXPECT_EQ(a.stored_size(), 20u);
    EXPECT_EQ(a.section, 7u);
    EXPECT_EQ(a.offset, 100u);
    const auto& b = idx.files[1];
    EXPECT_FALSE(b.hash.has_value());
    EXPECT_FALSE(b.compressed.has_value());
    EXPECT_EQ(b.stored_size(), 5u);  // no <compressed>: the length
}

TEST(PackageIndex, NumbersRule) {
    struct Case {
        const char* text;
        std::optional<uint64_t> u64;
        std::optional<uint32_t> u32;
    };
    // One leading '+' is accepted, and leading zeros are too. Whitespace, '-', exponents and
    // non-ASCII digits are refused, and each width takes exactly up to its maximum: 4294967296
    // fits u64 but not u32.
    const Case cases[] = {
        {"0", 0, 0},
        {"+5", 5, 5},
        {"007", 7, 7},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967296u, std::nullopt},
        {"18446744073709551615", 18446744073709551615u, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"++5", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {" 12", std::nullopt, std::nullopt},
        {"12\n", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"\xd9\xa3", std::nullopt, std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_index_u64(c.text), c.u64) << c.text;
        EXPECT_EQ(parse_index_u32(c.text), c.u32) << c.text;
    }
}

TEST(PackageIndex, FieldsThatAreNotNumbersReadAsZero) {
    // Padding with spaces, plain words and a section beyond the u32 range all fail the strict
    // readers, so each field falls back to 0.
    auto idx = parse_ok(one_entry(
        "<length> 12 </length><offset>x</offset><section>4294967296</section><compressed>big</compressed>"));
    ASSERT_EQ(idx.files.size(), 1u);
    EXPECT_EQ(idx.files[0].length, 0u);
    EXPECT_EQ(idx.files[0].offset, 0u);
    EXPECT_EQ(idx.files[0].section, 0u);
    EXPECT_EQ(idx.files[0].compressed, 0u);  // present, holding 0
    // Because a '+' sign is accepted, section reads as 5.
    EXPECT_EQ(parse_ok(one_entry("<section>+5</section>")).files[0].section, 5u);
}

TEST(PackageIndex, SectionSizeDefaultsWhenMissingOrNotANumber) {
    EXPECT_EQ(parse_ok("<index/>").section_size, kDefaultSectionSize);
    EXPECT_EQ(parse_ok("<i><header><firstcab>abc</firstcab></header></i>").section_size, kDefaultSectionSize);
    // A firstcab of 0 parses and is returned unchanged.
    EXPECT_EQ(parse_ok("<i><header><firstcab>0</firstcab></header></i>").section_size, 0u);  // callers refuse it
    // firstcab counts only inside the header.
    EXPECT_EQ(parse_ok("<i><firstcab>77</firstcab></i>").section_size, kDefaultSectionSize);
}

TEST(PackageIndex, StructuralRules) {
    // An entry inside the header keeps every field at its initial value.
    auto in_header = parse_ok("<i><header><fileinfo><file>x</file><length>5</length></fileinfo></header></i>");
    ASSERT_EQ(in_header.files.size(), 1u);
    EXPECT_EQ(in_header.files[0].file, "");
    EXPECT_EQ(in_header.files[0].length, 0u);

    // A fileinfo not closed before the next one is dropped; so is one open at the end.
    auto unclosed = parse_ok("<i><fileinfo><file>lost</file><fileinfo><file>kept</file></fileinfo><fileinfo><file>end");
    ASSERT_EQ(unclosed.files.size(), 1u);
    EXPECT_EQ(unclosed.files[0].file, "kept");

    // The later text wins; an empty element keeps the earlier value; a
    // self-closing hash stays absent; CDATA and comments are not texts.
    auto e = parse_ok(one_entry("<file>a</file><file>b</file><path>p</path><path></path><hash/>"
                                "<length><![CDATA[9]]></length><offset><!--1-->2</offset>"))
                 .files[0];
    EXPECT_EQ(e.file, "b");
    EXPECT_EQ(e.path, "p");
    EXPECT_FALSE(e.hash.has_value());
    EXPECT_EQ(e.length, 0u);
    EXPECT_EQ(e.offset, 2u);

    // Names are matched exactly; attributes are never read; the root's name does not matter.
    auto names = parse_ok("<x:root><fileinfo file='attr'><File>A</File><ns:file>B</ns:file></fileinfo></x:root>");
    ASSERT_EQ(names.files.size(), 1u);
    EXPECT_EQ(names.files[0].file, "");
}

TEST(PackageIndex, ErrorsKeepTheReadersText) {
    // A mismatched end tag gives the reader's message behind an "XML parse error: " prefix.
    auto bad = parse_index_xml("<index><fileinfo></index>");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "XML parse error: line 1, column 18: end tag </index> does not match start tag <fileinfo>");
    // An unknown entity gives its message without that prefix; both kinds are ErrorKind::other.
    auto entity = parse_index_xml(one_entry("<file>a&copy;</file>"));
    ASSERT_FALSE(entity.ok());
    EXPECT_EQ(entity.error(), "line 1, column 25: unknown entity '&copy;'");
    EXPECT_EQ(bad.error_kind(), ErrorKind::other);
    EXPECT_EQ(entity.error_kind(), ErrorKind::other);
}

TEST(PackageIndex, ListsUpToTheBoundAndNoMore) {
    const std::string two = "<index>" + std::string("<fileinfo><file>a</file></fileinfo>") +
                            "<fileinfo><file>b</file></fileinfo></index>";
    // A bound equal to the entry count passes; one less fails with ErrorKind::over_limit.
    auto fits = parse_index_xml(two, 2);
    ASSERT_TRUE(fits.ok()) << fits.error();
    EXPECT_EQ(fits->files.size(), 2u);
    auto over = parse_index_xml(two, 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "more than 1 files listed");
    EXPECT_EQ(over.error_kind(), ErrorKind::over_limit);
}
