// The page's access check, on the launcher's own capability document.
#include <gtest/gtest.h>

#include "framework/acl.hpp"
#include "lib/app_context.hpp"
#include "lib/command_table.hpp"

namespace sorvel::fw {
namespace {

// Parses the launcher's capability document once per test process through the static initializer.
// A parse failure is recorded as a test failure, and an empty Capability is returned in its place,
// so the tests below fail on their own checks instead of reading a broken value.
const Capability& launcher_capability() {
    static const Capability cap = [] {
        auto c = Capability::parse(app_context::capability_json());
        EXPECT_TRUE(c.ok()) << c.error();
        return c.ok() ? *c : Capability{};
    }();
    return cap;
}

// The cases in RefusalsNameTheFullKey start from this caller and change either the window label or
// the flag and address together.
const Caller kMainPage{"main", "main", true, "app://localhost/index.html"};

TEST(Acl, LauncherCapabilityGrantsTheListedKeysOnly) {
    const auto& cap = launcher_capability();
    // There are 116 keys but 117 grants. The one extra grant matches the two grants checked next
    // for "plugin:dialog|message".
    EXPECT_EQ(cap.allowed.size(), 116u);
    EXPECT_EQ(cap.grant_count(), 117u);
    EXPECT_EQ(cap.allowed.at("plugin:dialog|message").size(), 2u);
    EXPECT_TRUE(cap.denied.empty());
    ASSERT_TRUE(cap.global_scopes.count("fs"));
    EXPECT_EQ(cap.global_scopes.at("fs").allow.size(), 3u);
}

TEST(Acl, GrantedKeysPassForTheMainPage) {
    const auto& cap = launcher_capability();
    // Every key the page uses, and every other granted key too.
    for (const char* key : {"plugin:window|minimize", "plugin:window|close", "plugin:window|start_dragging",
                            "plugin:app|version", "plugin:dialog|open", "plugin:path|resolve_directory",
                            "plugin:shell|open", "plugin:opener|open_url", "plugin:event|listen",
                            "plugin:event|unlisten"})
        EXPECT_TRUE(check_access(cap, key, kMainPage).ok()) << key;
    // Every key in the allowed map must also pass for the main page. A grant limited to another
    // window or to a remote address would fail here.
    for (const auto& [key, grants] : cap.allowed) EXPECT_TRUE(check_access(cap, key, kMainPage).ok()) << key;
}

TEST(Acl, RefusalsNameTheFullKey) {
    const auto& cap = launcher_capability();
    struct Case {
        const char* key;
        Caller caller;
    };
    const Case cases[] = {
        // not granted at all
        {"plugin:window|show", kMainPage},
        {"plugin:window|set_size", kMainPage},
        {"plugin:fs|write_file", kMainPage},
        {"plugin:shell|spawn", kMainPage},
        {"plugin:opener|open_path", kMainPage},
        {"plugin:log|log", kMainPage},
        // granted, but another window
        {"plugin:window|minimize", {"settings", "settings", true, "app://localhost/index.html"}},
        {"plugin:window|minimize", {"Main", "Main", true, "app://localhost/index.html"}},
        // granted, but not the application's own page
        {"plugin:window|minimize", {"main", "main", false, "https://evil.example/"}},
        {"plugin:opener|open_url", {"main", "main", false, "app://localhost.evil.example/"}},
        // not a key at all
        {"plugin:window", kMainPage},
        {"plugin:|minimize", kMainPage},
        {"plugin:window|", kMainPage},
        {"plugin:window|minimize|x", kMainPage},
    };
    for (const auto& c : cases) {
        auto r = check_access(cap, c.key, c.caller);
        ASSERT_FALSE(r.ok()) << c.key;
        // The same message names the key exactly as it was asked, whether the key was not granted,
        // was denied to this caller or is malformed.
        EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
}

TEST(Acl, ScopesComeWithTheGrant) {
    const auto& cap = launcher_capability();
    // open_url carries one scope from its own grant and no global scope. fs|exists is the reverse:
    // it has no grant scope, but it gets the global "fs" scope.
    auto open_url = check_access(cap, "plugin:opener|open_url", kMainPage);
    ASSERT_TRUE(open_url.ok());
    ASSERT_EQ(open_url->scopes.size(), 1u);
    EXPECT_FALSE(open_url->global.has_value());

    auto fs = check_access(cap, "plugin:fs|exists", kMainPage);
    ASSERT_TRUE(fs.ok());
    EXPECT_TRUE(fs->scopes.empty());
    ASSERT_TRUE(fs->global.has_value());
    // The global fs scope allows paths under $HOME/games/nfsw and not a system file.
    EXPECT_TRUE(scope_allows({*fs->global}, "path", "$HOME/games/nfsw"));
    EXPECT_FALSE(scope_allows({*fs->global}, "path", "/etc/passwd"));
}

TEST(Acl, EveryLauncherCommandBypassesTheCapability) {
    // The channel sends every name without the plug-in prefix straight to the
    // dispatcher, so no launcher command needs (or could use) a grant.
    EXPECT_EQ(command_table().size(), 54u);
    // Each of the 54 rows must fail both the prefix test and the split. A plugin-shaped name would
    // be sent to the ACL and refused.
    for (const auto& row : command_table()) {
        EXPECT_FALSE(is_plugin_command(row.name)) << row.name;
        EXPECT_FALSE(split_plugin_key(row.name)) << row.name;
    }
}

TEST(Acl, LauncherCommandsAreNotPluginKeys) {
    EXPECT_FALSE(is_plugin_command("get_hwid_info"));
    EXPECT_FALSE(is_plugin_command("show_window"));
    // The "plugin:" prefix is matched by case.
    EXPECT_FALSE(is_plugin_command("Plugin:window|show"));
    EXPECT_TRUE(is_plugin_command("plugin:window|show"));
    auto parts = split_plugin_key("plugin:dialog|open");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->first, "dialog");
    EXPECT_EQ(parts->second, "open");
}

TEST(Acl, DeniedKeysAndRemoteGrants) {
    // The first grant is limited to window "main". The second applies only to callers from the
    // listed remote addresses, in windows matching "m*".
    auto cap = Capability::parse(R"({
      "grants": [
        {"windows": ["main"], "commands": ["plugin:a|x", "plugin:a|y"]},
        {"context": {"remote": ["https://trusted.example/*"]}, "windows": ["m*"], "commands": ["plugin:b|z"]}
      ],
      "deny": ["plugin:a|y"]
    })");
    ASSERT_TRUE(cap.ok()) << cap.error();
    EXPECT_TRUE(check_access(*cap, "plugin:a|x", kMainPage).ok());
    // Denied even though the first grant lists it: "deny" wins over a grant.
    EXPECT_FALSE(check_access(*cap, "plugin:a|y", kMainPage).ok());
    // A remote grant applies to its addresses only, never to the local page.
    EXPECT_FALSE(check_access(*cap, "plugin:b|z", kMainPage).ok());
    EXPECT_TRUE(check_access(*cap, "plugin:b|z", {"main", "main", false, "https://trusted.example/p"}).ok());
    EXPECT_FALSE(check_access(*cap, "plugin:b|z", {"main", "main", false, "https://other.example/p"}).ok());
}

TEST(Acl, MalformedCapabilityIsRefused) {
    const char* bad[] = {
        "",
        "[]",
        R"({"grants": {}})",
        R"({"grants": [{"windows": ["main"]}]})",
        R"({"grants": [{"windows": ["main"], "commands": ["window|show"]}]})",
        R"({"grants": [{"windows": ["[main"], "commands": ["plugin:a|b"]}]})",
        R"({"grants": [{"windows": ["main"], "commands": ["plugin:a|b"], "scope": {"allow": [{"url": "https://[x"}]}}]})",
        R"({"grants": [{"context": "somewhere", "commands": ["plugin:a|b"]}]})",
        R"({"grants": [], "globalScopes": {"fs": {"allow": "everything"}}})",
    };
    // In order, each document fails for one reason. It is empty, not an object, has grants that
    // are not a list, has a grant without commands, names a command without the "plugin:" prefix,
    // has a bad window pattern, has a bad URL pattern, has a context that is not an object, or has
    // an allow list that is not a list.
    for (const char* doc : bad) EXPECT_FALSE(Capability::parse(doc).ok()) << doc;
}

}  // namespace
}  // namespace sorvel::fw
