/*
 * Checks the small text helpers: trimming trailing slashes, ASCII-only case folding and
 * comparison, joining parts with a separator, and percent-encoding driven by a rule the caller
 * passes in.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

using namespace sorvel;

TEST(Text, TrimsEveryTrailingSlashAndNothingElse) {
    // Any run of trailing '/' is trimmed, even down to an empty string; a trailing space or
    // backslash ends the run, so "a/ " and "a\\" stay as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"http://a/b", "http://a/b"}, {"http://a/b/", "http://a/b"}, {"http://a//", "http://a"},
        {"/", ""},                    {"///", ""},                   {"", ""},
        {"/a/b", "/a/b"},             {"a/ ", "a/ "},                {"a\\", "a\\"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trim_trailing_slashes(in), want) << in;
}

TEST(Text, CaseIsAsciiOnly) {
    EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
    EXPECT_TRUE(iequals("", ""));
    EXPECT_FALSE(iequals("abc", "abcd"));
    EXPECT_FALSE(iequals("a-b", "a_b"));
    // '@' and '`' sit next to the letters; bytes outside ASCII only match themselves.
    EXPECT_FALSE(iequals("@", "`"));
    // These pairs differ by the same bit that separates upper and lower case letters, so a fold
    // that flips that bit without checking for a letter would match them.
    EXPECT_FALSE(iequals("[", "{"));
    EXPECT_FALSE(iequals("\xC4", "\xE4"));
    EXPECT_TRUE(iequals("\xC4x", "\xC4X"));
    EXPECT_EQ(to_lower_ascii("HTTP://Ex.COM:80 @[\xC4]"), "http://ex.com:80 @[\xC4]");
    EXPECT_EQ(to_upper_ascii("post `z{\xE4}"), "POST `Z{\xE4}");
}

TEST(Text, JoinsWithTheSeparatorBetweenParts) {
    EXPECT_EQ(join_texts({}, "; "), "");
    EXPECT_EQ(join_texts({"a"}, "; "), "a");
    // An empty part still gets a separator on each side, so "a", "", "c" gives two separators.
    EXPECT_EQ(join_texts({"a", "", "c"}, "; "), "a; ; c");
}

TEST(Text, PercentEncodesWhatTheRuleRefuses) {
    const auto letters = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
    EXPECT_EQ(percent_encode("", letters), "");
    EXPECT_EQ(percent_encode("ab", letters), "ab");
    // The length 7 keeps the NUL in the string; every byte the rule refuses becomes '%' and two
    // upper-case hex digits: space 20, '/' 2F, NUL 00, 0xFF FF, newline 0A.
    EXPECT_EQ(percent_encode(std::string("a b/\0\xFF\x0A", 7), letters), "a%20b%2F%00%FF%0A");
}
