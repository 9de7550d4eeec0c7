// The plug-in permission manifests in config/permissions and the page's
// capability resolved from them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "framework/acl.hpp"
#include "framework/permissions.hpp"
#include "lib/app_context.hpp"

namespace sorvel::fw {
namespace {

using nlohmann::json;

// A file that cannot be opened gives an empty string, not an error, so the failure shows up where
// the text is parsed.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Loaded once per test process; a failed load is reported in the first test that asks, and every
// later caller gets an empty set, so the family-count checks fail as well.
const Manifests& manifests() {
    static const Manifests all = [] {
        auto m = read_manifest_dir(SORVEL_CONFIG_DIR "/permissions");
        EXPECT_TRUE(m.ok()) << m.error();
        return m.ok() ? *m : Manifests{};
    }();
    return all;
}

// A capability, written out so that two can be compared: each key with its
// grants (in any order), the denied keys and the global scopes.
struct Flat {
    // Each command key maps to the JSON texts of its grants, kept in a multiset so that two
    // identical grants still count twice and their order does not matter.
    std::map<std::string, std::multiset<std::string>> allowed;
    std::set<std::string> denied;
    // Each family maps to the JSON text of its global scope.
    std::map<std::string, std::string> global;
    bool operator==(const Flat&) const = default;
};

// Writes the allow and deny lists into one JSON text, so two scopes compare by content.
std::string scope_text(const Scope& s) {
    return json{{"allow", s.allow}, {"deny", s.deny}}.dump();
}

// Each grant becomes one JSON text of its local flag, remote patterns, window and webview patterns
// and scope; nlohmann::json keeps object keys sorted, so equal grants produce equal text.
Flat flatten(const Capability& cap) {
    Flat f;
    for (const auto& [key, grants] : cap.allowed) {
        for (const auto& g : grants) {
            json windows = json::array(), webviews = json::array(), remote = json::array();
            for (const auto& w : g.windows) windows.push_back(w.pattern());
            for (const auto& w : g.webviews) webviews.push_back(w.pattern());
            for (const auto& u : g.remote_urls) remote.push_back(u.pattern());
            // A grant without a scope stores null; a scoped one is parsed back so that the scope
            // nests as an object rather than as a quoted string.
            f.allowed[key].insert(json{{"local", g.local},
                                       {"remote", remote},
                                       {"windows", windows},
                                       {"webviews", webviews},
                                       {"scope", g.scope ? json::parse(scope_text(*g.scope)) : json()}}
                                      .dump());
        }
    }
    f.denied.insert(cap.denied.begin(), cap.denied.end());
    for (const auto& [family, s] : cap.global_scopes) f.global[family] = scope_text(s);
    return f;
}

// A parse error marks the test failed but returns an empty capability, so later comparisons can
// still report their own differences.
Capability parse_or_fail(std::string_view text) {
    auto cap = Capability::parse(text);
    EXPECT_TRUE(cap.ok()) << cap.error();
    return cap.ok() ? *cap : Capability{};
}

// The capability of a page granted exactly `permissions`.
Result<Capability> granting(const json& permissions) {
    // The permissions are wrapped in a document for the main window alone; the resolved result is
    // parsed again so it passes through the same parser as the built-in capability.
    auto doc = resolve_capability(manifests(), json{{"windows", {"main"}}, {"permissions", permissions}}.dump());
    if (!doc) return Err(doc.error());
    return Capability::parse(doc->dump());
}

// Three capabilities must agree: the hand-written table, the copy built into the program, and one
// resolved afresh from the config; if only the last one differs, the built-in copy was not
// regenerated.
TEST(ResolvedCapability, IsTheTableInUse) {
    // The table written out by hand from the launcher's list of grants, and
    // the capability the build resolved (and the launcher runs with).
    const Capability reference = parse_or_fail(read_file(SORVEL_TEST_DATA "/capability_table.json"));
    const Capability in_use = parse_or_fail(app_context::capability_json());
    auto fresh = resolve_capability(manifests(), read_file(SORVEL_CONFIG_DIR "/capability.json"));
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_TRUE(flatten(in_use) == flatten(reference));
    EXPECT_TRUE(flatten(parse_or_fail(fresh->dump())) == flatten(reference)) << "the build's copy is stale";

    // There is one grant more than there are commands; it is the second grant of the dialog
    // message command, checked two lines below.
    EXPECT_EQ(in_use.allowed.size(), 116u);
    EXPECT_EQ(in_use.grant_count(), 117u);
    EXPECT_EQ(in_use.allowed.at("plugin:dialog|message").size(), 2u);
    EXPECT_TRUE(in_use.denied.empty());
    for (const auto& [key, grants] : in_use.allowed) {
        for (const auto& g : grants) {
            EXPECT_TRUE(g.local) << key;
            ASSERT_EQ(g.windows.size(), 1u) << key;
            EXPECT_EQ(g.windows[0].pattern(), "main");
            EXPECT_TRUE(g.webviews.empty()) << key;
            // Only open_url carries a scope of its own; file access is limited by the global fs
            // scope instead.
            EXPECT_EQ(g.scope.has_value(), key == "plugin:opener|open_url") << key;
        }
    }
    // The open_url scope allows only https addresses with a path on one host, and denies nothing.
    const Scope& url = *in_use.allowed.at("plugin:opener|open_url")[0].scope;
    EXPECT_EQ(url.allow, (std::vector<json>{{{"url", "https://gitlab.winehq.org/*"}}}));
    EXPECT_TRUE(url.deny.empty());
    ASSERT_EQ(in_use.global_scopes.size(), 1u);
    const Scope& files = in_use.global_scopes.at("fs");
    // The app data, download and home folders are each allowed recursively, in this order.
    EXPECT_EQ(files.allow,
              (std::vector<json>{{{"path", "$APPDATA/**"}}, {{"path", "$DOWNLOAD/**"}}, {{"path", "$HOME/**"}}}));
    EXPECT_TRUE(files.deny.empty());
}

TEST(PermissionManifests, SeventeenFamiliesWithTheirPermissionsAndSets) {
    // family: permissions, sets (besides the default set), default members
    const std::map<std::string, std::array<std::size_t, 3>> want = {
        {"core", {0, 0, 9}},          {"core:app", {30, 0, 8}},    {"core:event", {8, 0, 4}},
        {"core:image", {10, 0, 5}},   {"core:menu", {44, 0, 22}},  {"core:path", {16, 0, 8}},
        {"core:resources", {2, 0, 1}}, {"core:tray", {24, 0, 12}}, {"core:webview", {36, 0, 4}},
        {"core:window", {156, 0, 28}}, {"dialog", {10, 0, 3}},
        // 27 commands twice, 2 webview-data denials, 6 access permissions,
        // `scope`, and 3 scopes for each of 25 base directories; 6 sets for
        // each, the two app-specific sets and deny-default.
        {"fs", {54 + 2 + 6 + 1 + 75, 150 + 3, 3}},
        {"http", {10, 0, 5}},         {"log", {2, 0, 1}},          {"opener", {7, 0, 3}},
        {"process", {4, 0, 2}},       {"shell", {10, 0, 1}},
    };
    // The family count must match exactly, so an added or removed manifest fails here; the fs line
    // works out to 138 permissions and 153 sets.
    ASSERT_EQ(manifests().size(), want.size());
    for (const auto& [family, counts] : want) {
        SCOPED_TRACE(family);
        ASSERT_TRUE(manifests().count(family));
        const Manifest& m = manifests().at(family);
        EXPECT_EQ(m.permissions.size(), counts[0]);
        EXPECT_EQ(m.sets.size(), counts[1]);
        EXPECT_EQ(m.default_set.identifier, "default");
        EXPECT_EQ(m.default_set.members.size(), counts[2]);
    }
    // The app base directory repeats each entry for its five folders.
    const auto& app = manifests().at("fs").permissions.at("scope-app");
    ASSERT_TRUE(app.scope);
    std::vector<json> want_app;
    for (const char* suffix : {"", "/*"})
        for (const char* v : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"})
            want_app.push_back({{"path", std::string(v) + suffix}});
    EXPECT_EQ(app.scope->allow, want_app);
}

// Resolves one name at a time and compares the exact sets of allowed keys and denied keys and the
// allow entries of each global scope, so any extra or missing command fails.
TEST(PermissionManifests, NamesGrantExactlyTheirCommands) {
    struct Case {
        const char* name;
        std::set<std::string> allowed;
        std::set<std::string> denied;
        // Most cases expect no global scope.
        std::map<std::string, std::vector<json>> global = {};  // allow entries by family
    };
    // The fourteen commands that a recursive read permission grants.
    const std::set<std::string> read_all = {
        "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read", "plugin:fs|open",
        "plugin:fs|read_text_file", "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next",
        "plugin:fs|seek", "plugin:fs|stat", "plugin:fs|lstat", "plugin:fs|fstat", "plugin:fs|exists",
        "plugin:fs|watch", "plugin:fs|unwatch"};
    // Note the cases where names and commands differ: ask and confirm map to the message command,
    // and allow-write-file also grants open and write, but each deny names one command only.
    // deny-default denies nothing, and the opener's default URLs add only a global scope.
    const Case cases[] = {
        {"core:app:allow-set-app-theme", {"plugin:app|set_app_theme"}, {}},
        {"core:app:deny-set-app-theme", {}, {"plugin:app|set_app_theme"}},
        {"core:window:allow-start-resize-dragging", {"plugin:window|start_resize_dragging"}, {}},
        {"core:app:allow-framework-version", {"plugin:app|framework_version"}, {}},
        {"dialog:allow-ask", {"plugin:dialog|message"}, {}},
        {"dialog:allow-confirm", {"plugin:dialog|message"}, {}},
        {"dialog:deny-confirm", {}, {"plugin:dialog|message"}},
        {"dialog:allow-save", {"plugin:dialog|save"}, {}},
        {"fs:allow-read-text-file-lines", {"plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next"}, {}},
        {"fs:deny-read-text-file-lines", {}, {"plugin:fs|read_text_file_lines"}},
        {"fs:allow-write-file", {"plugin:fs|write_file", "plugin:fs|open", "plugin:fs|write"}, {}},
        {"fs:deny-write-file", {}, {"plugin:fs|write_file"}},
        {"fs:deny-default", {}, {}},
        {"fs:allow-home-read-recursive", read_all, {}, {{"fs", {{{"path", "$HOME"}}, {{"path", "$HOME/**"}}}}}},
        {"fs:allow-download-meta",
         {"plugin:fs|read_dir", "plugin:fs|stat", "plugin:fs|lstat", "plugin:fs|fstat", "plugin:fs|exists",
          "plugin:fs|size"},
         {},
         {{"fs", {{{"path", "$DOWNLOAD"}}}}}},
        {"log:default", {"plugin:log|log"}, {}},
        {"shell:default", {"plugin:shell|open"}, {}},
        {"opener:allow-default-urls",
         {},
         {},
         {{"opener", {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cap = granting(json::array({c.name}));
        ASSERT_TRUE(cap.ok()) << cap.error();
        std::set<std::string> allowed;
        for (const auto& [key, grants] : cap->allowed) allowed.insert(key);
        EXPECT_EQ(allowed, c.allowed);
        EXPECT_EQ(std::set<std::string>(cap->denied.begin(), cap->denied.end()), c.denied);
        std::map<std::string, std::vector<json>> global;
        for (const auto& [family, s] : cap->global_scopes) global[family] = s.allow;
        EXPECT_EQ(global, c.global);
    }
    // Two permissions that list one command give it two grants; one named
    // twice gives one.
    auto twice = granting({"dialog:allow-ask", "dialog:allow-message", "dialog:allow-message"});
    ASSERT_TRUE(twice.ok()) << twice.error();
    EXPECT_EQ(twice->allowed.at("plugin:dialog|message").size(), 2u);
    // The launcher's page is granted nothing of `log`.
    for (const auto& [key, grants] : parse_or_fail(app_context::capability_json()).allowed)
        EXPECT_FALSE(key.starts_with("plugin:log|")) << key;
}

// Each refusal carries one fixed message, so the cases compare the whole error text.
TEST(PermissionManifests, BadNamesAndManifestsAreRefused) {
    struct Case {
        json permissions;
        std::string error;
    };
    const Case cases[] = {
        {{"nope:default"}, "capability: unknown permission family `nope` in `nope:default`"},
        {{"fs:allow-everything"}, "capability: `fs:allow-everything` is no permission or set of `fs`"},
        {{"default"}, "capability: `default` does not name a family and a permission"},
        {{5}, "capability: permissions are names or {\"identifier\": ...} objects"},
        {{{{"identifier", "fs:scope"}, {"allow", {"$HOME"}}}},
         "capability: scope of `fs:scope`.allow entries must be objects with one text, such as {\"path\": "
         "\"$HOME/*\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.permissions.dump());
        auto cap = granting(c.permissions);
        ASSERT_FALSE(cap.ok());
        EXPECT_EQ(cap.error(), c.error);
    }

    // Sets s and t name each other, yet the manifest reads and adds without error; the cycle is
    // found only when check_manifests walks the sets.
    auto loop = read_manifest(R"({"family": "x", "commands": ["a"], "sets": {"s": ["t"], "t": ["allow-a", "s"]}})");
    ASSERT_TRUE(loop.ok()) << loop.error();
    Manifests all;
    ASSERT_TRUE(add_manifest(all, *loop).ok());
    // Adding the same family a second time is refused.
    EXPECT_EQ(add_manifest(all, *loop).error(), "family `x` has two manifests");
    EXPECT_EQ(check_manifests(all).error(), "x: set `s`: permission set `x:s` contains itself");

    struct Bad {
        const char* text;
        const char* error;
    };
    // Faults read_manifest finds in a single manifest: not an object, no family, a bar inside a
    // command, two commands that give the same allow name, an allow that is not a list, and one
    // name used for both a permission and a set.
    const Bad bad[] = {
        {"[]", "manifest is not a JSON object"},
        {R"({"commands": []})", "manifest without a family"},
        {R"({"family": "x", "commands": ["a|b"]})", "x: command `a|b` holds a |"},
        {R"({"family": "x", "commands": ["a_b", "a-b"]})", "x: `allow-a-b` is made twice"},
        {R"({"family": "x", "permissions": {"p": {"allow": "a"}}})", "x: permission `p`.allow must be a list of texts"},
        {R"({"family": "x", "permissions": {"p": {}}, "sets": {"p": []}})", "x: `p` is named twice"},
    };
    for (const auto& b : bad) {
        auto m = read_manifest(b.text);
        ASSERT_FALSE(m.ok()) << b.text;
        EXPECT_EQ(m.error(), b.error);
    }
    // A default set that names an undefined permission reads and adds fine; only check_manifests
    // reports it.
    auto dangling = read_manifest(R"({"family": "y", "default": ["allow-a"]})");
    ASSERT_TRUE(dangling.ok());
    Manifests one;
    ASSERT_TRUE(add_manifest(one, *dangling).ok());
    EXPECT_EQ(check_manifests(one).error(), "y: set `default`: `y:allow-a` is no permission or set of `y`");
}

}  // namespace
}  // namespace sorvel::fw
