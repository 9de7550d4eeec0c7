// Glob patterns of labels and scopes.
#include <gtest/gtest.h>

#include "framework/glob.hpp"

namespace sorvel::fw {
namespace {

TEST(Glob, Matches) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "Main", false},
        {"", "", true},
        {"", "x", false},
        {"m*", "main", true},
        {"m*", "m", true},
        {"*", "", true},
        {"https://gitlab.winehq.org/*", "https://gitlab.winehq.org/wine/wine/-/wikis/Download", true},
        {"https://gitlab.winehq.org/*", "https://gitlab.winehq.org/", true},
        {"https://gitlab.winehq.org/*", "https://gitlab.winehq.org", false},
        {"https://gitlab.winehq.org/*", "https://gitlab.winehq.org.evil.example/", false},
        {"https://gitlab.winehq.org/*", "http://gitlab.winehq.org/x", false},
        {"$HOME/**", "$HOME/a/b/c", true},
        {"$HOME/**", "$HOMEX/a", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"a*bc", "abcbc", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"[ab]x", "bx", true},
        {"[ab]x", "cx", false},
        {"[!ab]x", "cx", true},
        {"[!ab]x", "ax", false},
        {"[a-c]", "b", true},
        {"[a-c]", "d", false},
        {"[]]", "]", true},
    };
    // Every pattern in the table must compile; a failure stops the loop and names the pattern.
    for (const auto& c : cases) {
        auto g = Glob::compile(c.pattern);
        ASSERT_TRUE(g.ok()) << c.pattern;
        EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
    }
}

// Unclosed classes and empty ones are refused. Since "[]]" above shows that a leading "]" is a
// member, "[]" and "[!]" have no closing bracket.
TEST(Glob, BadClassesAreRefused) {
    for (const char* p : {"[abc", "x[", "[]", "[!]"}) EXPECT_FALSE(Glob::compile(p).ok()) << p;
}

TEST(Glob, ManyStarsStayFast) {
    // Backtracking must not explode on patterns that almost match.
    auto g = Glob::compile("*a*a*a*a*a*a*a*a*b");
    ASSERT_TRUE(g.ok());
    // A text of 5000 'a' with no 'b' can never match, but a matcher that tries every split of it
    // among eight stars would take an enormous number of steps; the test expects a prompt false.
    EXPECT_FALSE(g->matches(std::string(5000, 'a')));
}

}  // namespace
}  // namespace sorvel::fw
