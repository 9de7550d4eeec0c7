/*
 * Tests the firewall commands against a fake netsh that records its arguments, checking the exact
 * add, delete and show calls that are made. Rules come in pairs, one inbound and one outbound per
 * program, under a launcher name and a game name, and a selector text picks which pairs to add.
 * Failed adds are tolerated only for rules that already exist. A missing netsh yields errors
 * prefixed with the tool name.
 */
#include "commands/firewall.hpp"

#include <gtest/gtest.h>

#include "kit/fake_tools.hpp"

using namespace sorvel;
using namespace sorvel::testkit;

namespace {

// The full argument list of one add call; only the name, direction and program vary.
std::vector<std::string> add_args(const std::string& name, const std::string& dir, const std::string& program) {
    return {"advfirewall", "firewall",      "add",          "rule",       "name=" + name, "dir=" + dir,
            "action=allow", "program=" + program, "protocol=any", "enable=yes", "profile=any"};
}

// Keeps only the netsh calls, in the order they were made, so other tools the fakes record do not
// disturb the comparisons.
std::vector<std::vector<std::string>> netsh_calls(const FakeTools& fakes) {
    std::vector<std::vector<std::string>> out;
    for (auto& c : fakes.calls())
        if (c.tool == "netsh") out.push_back(c.args);
    return out;
}

}  // namespace

TEST(Firewall, AddsChecksAndRemovesBothRulesThroughNetsh) {
    FakeTools fakes(SORVEL_FAKE_BIN);
    const std::string exe = "/opt/Sorvel Launcher/sorvel-launcher";
    // Before any add neither rule is reported; the calls of this check are then cleared, so the
    // next comparison sees only the adds.
    EXPECT_EQ(presence_json(check_firewall_rules()).dump(), R"({"has_launcher":false,"has_game":false})");
    fakes.clear_calls();

    ASSERT_TRUE(add_firewall_rules_for(exe, "/games/NFS World", "both").ok());
    // The order is launcher in, launcher out, game in, game out; the game program is the game
    // folder joined with the executable name.
    EXPECT_EQ(netsh_calls(fakes), (std::vector<std::vector<std::string>>{
                                      add_args("YORV Launcher", "in", exe),
                                      add_args("YORV Launcher", "out", exe),
                                      add_args("YORV Game", "in", "/games/NFS World/nfsw.exe"),
                                      add_args("YORV Game", "out", "/games/NFS World/nfsw.exe"),
                                  }));
    auto p = check_firewall_rules();
    EXPECT_TRUE(p.has_launcher);
    EXPECT_TRUE(p.has_game);

    fakes.clear_calls();
    ASSERT_TRUE(remove_firewall_rules("game").ok());
    // Removing the game rules is a single delete by name, with no direction given.
    EXPECT_EQ(netsh_calls(fakes),
              (std::vector<std::vector<std::string>>{{"advfirewall", "firewall", "delete", "rule", "name=YORV Game"}}));
    p = check_firewall_rules();
    EXPECT_TRUE(p.has_launcher);
    EXPECT_FALSE(p.has_game);
    // Deleting what is not there is no error.
    EXPECT_TRUE(remove_firewall_rules("").ok());
    EXPECT_TRUE(remove_firewall_rules("Launcher").ok());
    EXPECT_FALSE(check_firewall_rules().has_launcher);

    ASSERT_TRUE(check_firewall_api().ok());
    // The API check is a state query over all profiles, made after the rule calls above.
    EXPECT_EQ(netsh_calls(fakes).back(), (std::vector<std::string>{"advfirewall", "show", "allprofiles", "state"}));
}

TEST(Firewall, WhichSelectsExactlyAndAnEmptyGamePathNamesTheGameAlone) {
    FakeTools fakes(SORVEL_FAKE_BIN);
    // An empty game path leaves the bare executable name as the program.
    ASSERT_TRUE(add_firewall_rules_for("/l/launcher", "", "game").ok());
    EXPECT_EQ(netsh_calls(fakes), (std::vector<std::vector<std::string>>{add_args("YORV Game", "in", "nfsw.exe"),
                                                                         add_args("YORV Game", "out", "nfsw.exe")}));
    fakes.clear_calls();
    ASSERT_TRUE(add_firewall_rules_for("/l/launcher", "/g", "Launcher").ok());
    EXPECT_EQ(netsh_calls(fakes).size(), 4u);  // any other text means both
    fakes.clear_calls();
    ASSERT_TRUE(add_firewall_rules_for("/l/launcher", "/g", "launcher").ok());
    EXPECT_EQ(netsh_calls(fakes), (std::vector<std::vector<std::string>>{add_args("YORV Launcher", "in", "/l/launcher"),
                                                                         add_args("YORV Launcher", "out", "/l/launcher")}));
}

TEST(Firewall, RefusedAddsAndMissingNetsh) {
    {
        FakeTools fakes(SORVEL_FAKE_BIN);
        // Exit 1 with "already exists", despite its capitals and surrounding spaces, is taken as
        // success for both in rules. The game's out rule fails, and its message is trimmed of
        // blank lines.
        fakes.answer("netsh", "dir=in", 1, "  The rule ALREADY exists.\n");
        fakes.answer("netsh", "name=YORV Game dir=out", 1, "\n  A specified value is not valid.\n\n");
        auto st = add_firewall_rules_for("/l/launcher", "/g", "both");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "netsh add rule failed: A specified value is not valid.");
        // All four adds were made, so a tolerated failure does not stop the sequence.
        EXPECT_EQ(netsh_calls(fakes).size(), 4u);

        // A failure in "in" stops before "out" and before the game rule.
        fakes.clear_answers();
        fakes.clear_calls();
        // Any other failure stops at once, so only the first call happens.
        fakes.answer("netsh", "dir=in", 2, "Access is denied.");
        EXPECT_EQ(add_firewall_rules_for("/l/launcher", "/g", "").error(), "netsh add rule failed: Access is denied.");
        EXPECT_EQ(netsh_calls(fakes).size(), 1u);

        fakes.answer("netsh", "allprofiles", 1, "The service has not been started.");
        // A failing state query maps to a fixed message rather than netsh's own text.
        EXPECT_EQ(check_firewall_api().error(), "Windows Firewall API unavailable");
        fakes.answer("netsh", "show rule", 0, "No rules match the specified criteria.");
        // Presence is judged from the output, not only from the exit code: a zero exit with a
        // no-match message still means the rule is absent.
        EXPECT_FALSE(check_firewall_rules().has_launcher);
    }
    FakeTools none("");
    // With no netsh at all, errors carry the tool name followed by a cause, while the presence
    // check reports nothing found rather than failing.
    EXPECT_EQ(check_firewall_api().error().rfind("netsh: ", 0), 0u);
    EXPECT_GT(check_firewall_api().error().size(), 7u);
    EXPECT_EQ(add_firewall_rules_for("/l", "/g", "game").error().rfind("netsh: ", 0), 0u);
    EXPECT_EQ(remove_firewall_rules("game").error().rfind("netsh: ", 0), 0u);
    auto p = check_firewall_rules();
    EXPECT_FALSE(p.has_launcher || p.has_game);
}
