// Which addresses may leave the window for the desktop's handlers.
#include <gtest/gtest.h>

#include "framework/acl.hpp"
#include "framework/open_rules.hpp"
#include "lib/app_context.hpp"

namespace sorvel::fw {
namespace {

// Pins the opener rule: http and https with a host of at least two characters, mailto with a
// recipient and tel with plain digits pass, while other schemes, an upper-case scheme, a plus
// sign, blanks, control characters, backslashes and a leading space fail.
TEST(OpenRules, ShellOpenAddressRule) {
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"https://discord.gg/abc", true},
        {"http://example.com/x", true},
        {"https://a.b", true},
        {"mailto:someone@example.com", true},
        {"tel:123456", true},
        {"HTTPS://example.com", false},  // the rule is case-sensitive
        {"https://", false},
        {"https://a", false},             // a word character and at least one more
        {"https://-x.example", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://host/share", false},
        {"mailto:", false},
        {"tel:+49123", false},
        {"/usr/bin/sh", false},
        {"", false},
        {"https://a b.example", false},             // blanks
        {"https://ab\nfile:///etc/passwd", false},  // control characters
        {"https://ab\\..\\x", false},
        {" https://example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_open_allowed(c.address), c.allowed) << c.address;
}

// Unlike the opener rule, the scheme matches here without regard to case, so HTTP passes; app,
// file, javascript, data and about addresses count as inside the window, and so do a bare scheme
// and a blank.
TEST(OpenRules, ExternalLinks) {
    struct Case {
        const char* uri;
        bool external;
    };
    const Case cases[] = {
        {"https://example.com/", true},  {"HTTP://example.com/", true},   {"mailto:a@b.c", true},
        {"tel:123", true},               {"https://", false},            {"app://localhost/x", false},
        {"file:///etc/passwd", false},   {"javascript:void(0)", false},  {"data:text/html,x", false},
        {"about:blank", false},          {"https://a b", false},         {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_external_link(c.uri), c.external) << c.uri;
}

// Tests the scope the built-in capability attaches to open_url: only https on the one host,
// followed by a slash, passes, so a missing slash, plain http, a longer host with the same start
// or the host inside another address's path all fail.
TEST(OpenRules, OpenerScopeOfTheLauncher) {
    auto cap = Capability::parse(app_context::capability_json());
    ASSERT_TRUE(cap.ok()) << cap.error();
    // The caller is two window labels, the local flag and the page address; check_access must
    // succeed before its scopes can be read.
    auto access = check_access(*cap, "plugin:opener|open_url", {"main", "main", true, "app://localhost/index.html"});
    ASSERT_TRUE(access.ok());
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://gitlab.winehq.org/wine/wine/-/wikis/Download", true},
        {"https://gitlab.winehq.org/", true},
        {"https://gitlab.winehq.org", false},
        {"http://gitlab.winehq.org/wine", false},
        {"https://gitlab.winehq.org.evil.example/x", false},
        {"https://evil.example/https://gitlab.winehq.org/", false},
        {"https://example.com/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope_allows(access->scopes, "url", c.url), c.allowed) << c.url;
    // No scope at all allows nothing.
    EXPECT_FALSE(scope_allows({}, "url", "https://gitlab.winehq.org/x"));
}

// A matching deny entry overrides a matching allow entry in the same scope, and a key the scope
// never names is refused.
TEST(OpenRules, DenyEntriesWin) {
    Scope s;
    s.allow.push_back({{"url", "https://*"}});
    s.deny.push_back({{"url", "https://bad.example/*"}});
    EXPECT_TRUE(scope_allows({s}, "url", "https://good.example/"));
    EXPECT_FALSE(scope_allows({s}, "url", "https://bad.example/x"));
    EXPECT_FALSE(scope_allows({s}, "path", "https://good.example/"));  // another key
}

}  // namespace
}  // namespace sorvel::fw
