/*
 * Checks the charset helpers: to_valid_utf8 and is_valid_utf8 on broken UTF-8, decode across many
 * charset labels and byte-order marks, and content_type_charset on Content-Type parameters. Each
 * table row pairs one input with its exact expected output, and R, the three bytes of U+FFFD,
 * marks every replaced piece.
 */
#include "common/charset.hpp"

#include <gtest/gtest.h>

using namespace sorvel::charset;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

// A lead byte followed by fitting continuation bytes that are cut short gives one mark for the
// whole run. A byte that cannot begin such a run, as in the overlong, surrogate and too-high rows,
// gives one mark of its own. So three bad bytes can give one mark or three. The NUL row is built
// with an explicit length of 10 so the NUL is part of the input.
TEST(Charset, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF", R},
        {"a\x80" "b", "a" + R + "b"},
        {"\xC3", R},                                 // cut at the end
        {"\xE2\x82", R},                             // one truncated sequence, one mark
        {"\xE2\x82" "A", R + "A"},                   // the breaking byte is kept
        {"\xF0\x9F\x98", R},                         // truncated four-byte sequence
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", R + R},                         // overlong
        {"\xE0\x80\x80", R + R + R},                 // overlong three-byte
        {"\xED\xA0\x80", R + R + R},                 // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},         // above U+10FFFF
        {"\xF5\x80", R + R},
        {"0123456789abcdef\xFE" "0123456789abcdef", "0123456789abcdef" + R + "0123456789abcdef"},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    // Both overloads, the view and the owned string, must agree; the input counts as valid exactly
    // when nothing was replaced, and every output must itself pass is_valid_utf8.
    for (auto& c : cases) {
        EXPECT_EQ(to_valid_utf8(std::string_view(c.in)), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(to_valid_utf8(std::string(c.in)), c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(is_valid_utf8(c.out));
    }
}

TEST(Charset, DecodesByLabel) {
    struct Case {
        const char* label;
        std::string in, out;
    };
    // Labels match regardless of case and surrounding spaces. An empty or unknown label reads as
    // UTF-8 with marks for bad bytes, a byte-order mark overrides the label, and a multibyte
    // character cut at the end gives one mark.
    const std::vector<Case> cases = {
        {"", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"UTF-8", "caf\xC3\xA9\xFF", "caf\xC3\xA9" + R},
        {" Utf8 ", "x", "x"},
        {"iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"ISO-8859-1", "\x80 \xA0\xFF", "\xE2\x82\xAC \xC2\xA0\xC3\xBF"},  // read as windows-1252
        {"latin1", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
        {"us-ascii", "a\xE9", "a\xC3\xA9"},
        {"windows-1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"koi8-r", "\xF0", "\xD0\x9F"},
        {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},
        {"shift_jis", "a\x82", "a" + R},  // cut in the middle of a character
        {"utf-16le", std::string("A\0\xAC\x20", 4), "A\xE2\x82\xAC"},
        {"utf-16", std::string("A\0", 2), "A"},  // bare UTF-16 is little-endian
        {"x-no-such-charset", "ok\xFF", "ok" + R},
        {"latin1", "\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},         // a byte-order mark wins
        {"", std::string("\xFF\xFE" "A\0", 4), "A"},
        {"", std::string("\xFE\xFF\0" "A", 4), "A"},
        // Code points past U+10FFFF, surrogates and values no charset has
        // are one U+FFFD each, whatever the four-byte label.
        {"ucs-4", std::string("\0\0\0A\0\x20\0\0\0\0\0B", 12), "A" + R + "B"},
        {"UCS4", std::string("\x7F\xFF\xFF\xFF\0\0\xD8\0\0\x10\xFF\xFF", 12), R + R + "\xF4\x8F\xBF\xBF"},
        {"ucs-4le", std::string("A\0\0\0\0\0\x11\0", 8), "A" + R},
        {"wchar_t", std::string("\0\0\x20\0", 4), R},
        {"iso-10646", std::string("\x80\0\0\0", 4), R},
        {"utf-32be", std::string("\0\x20\0\0\0\0\0B", 8), R + "B"},
        {"utf-32le", std::string("\xAC\x20\0\0", 4), "\xE2\x82\xAC"},
    };
    // Long texts are decoded block by block.
    std::string long_out;
    for (int i = 0; i < 50000; ++i) long_out += "\xD0\x9F";
    // 50000 copies of one byte plus a different last byte; each input byte becomes two output
    // bytes, so 100002 bytes must come out intact across every block.
    EXPECT_TRUE(decode(std::string(50000, '\xCF') + "\xC8", "windows-1251") == long_out + "\xD0\x98");
    std::string ucs4_in;
    // 20000 four-byte units; every thousandth (i = 0, 1000, ...) must become a mark, so the output
    // is 19980 one-byte characters plus 20 three-byte marks, 20040 bytes.
    for (int i = 0; i < 20000; ++i) ucs4_in += std::string(i % 1000 ? "\0\0\0A" : "\0\x11\0\0", 4);
    const std::string ucs4_out = decode(ucs4_in, "ucs-4");
    EXPECT_EQ(ucs4_out.size(), 19980u + 20u * R.size());
    for (auto& c : cases) EXPECT_EQ(decode(c.in, c.label), c.out) << c.label << " " << testing::PrintToString(c.in);
}

TEST(Charset, FindsTheCharsetParameter) {
    struct Case {
        const char* content_type;
        const char* charset;
    };
    // The parameter name matches in any case, and the value comes back lower-cased. Quotes and
    // backslash escapes are removed, a charset= inside another parameter's quoted value is
    // skipped, and the first of two wins. A missing parameter or an empty value gives an empty
    // string.
    for (auto [ct, cs] : {
             Case{"text/html; charset=UTF-8", "utf-8"},
             Case{"text/html;charset=\"ISO-8859-1\"", "iso-8859-1"},
             Case{"text/plain; format=flowed; CHARSET=koi8-r", "koi8-r"},
             Case{"text/plain; foo=\"x;charset=bad\"; charset=good", "good"},
             Case{"text/plain; charset=\"a\\\"b\"", "a\"b"},
             Case{"text/plain; charset=first; charset=second", "first"},
             Case{"text/plain", ""},
             Case{"text/plain; charset=", ""},
             Case{"", ""},
         })
        EXPECT_EQ(content_type_charset(ct), cs) << ct;
}
