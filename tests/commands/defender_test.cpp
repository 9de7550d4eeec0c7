/*
 * Tests the PowerShell helpers and the scanner exclusion commands against fake tools, which record
 * each call and answer with configured outputs. scripts() checks that every recorded call ran
 * powershell with the same three leading flags and returns the script texts in call order, so a
 * test can compare the exact commands sent. The fake keeps the exclusion list in a state file,
 * which the tests read or preset to check adds, removes and look-ups.
 */
#include "commands/defender.hpp"

#include <gtest/gtest.h>

#include "commands/powershell.hpp"
#include "kit/fake_tools.hpp"

using namespace sorvel;
using namespace sorvel::testkit;

namespace {

// A call with the wrong tool or argument count fails the test, but the remaining calls are still
// collected.
std::vector<std::string> scripts(const FakeTools& fakes) {
    std::vector<std::string> out;
    for (auto& c : fakes.calls()) {
        EXPECT_EQ(c.tool, "powershell");
        EXPECT_EQ(c.args.size(), 4u);
        if (c.args.size() == 4) {
            EXPECT_EQ((std::vector<std::string>(c.args.begin(), c.args.begin() + 3)),
                      (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
            out.push_back(c.args[3]);
        }
    }
    return out;
}

}  // namespace

// The plain single quote and the four curly single quotes are doubled, while curly double quotes
// and other characters are left alone. Line feed, carriage return, NUL, U+2028 and U+0085 are all
// refused with the same message.
TEST(PowerShell, EscapeDoublesEveryKindOfSingleQuoteAndRefusesLineBreaks) {
    EXPECT_EQ(ps_escape("C:\\Games\\NFS").value(), "C:\\Games\\NFS");
    EXPECT_EQ(ps_escape("it's").value(), "it''s");
    EXPECT_EQ(ps_escape("''").value(), "''''");
    EXPECT_EQ(ps_escape("a\u2018b\u2019c\u201Ad\u201Be").value(), "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be");
    EXPECT_EQ(ps_escape("\u201C\u201D \u2017 \u00E9").value(), "\u201C\u201D \u2017 \u00E9");  // not quotes
    for (std::string bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\u2028b", "a\u0085b"}) {
        auto r = ps_escape(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Path with a line break or NUL refused");
    }
}

TEST(PowerShell, RunsTheScriptAsOneArgumentAndJudgesTheExitStatus) {
    FakeTools fakes(SORVEL_FAKE_BIN);
    fakes.answer("powershell", "Write-Output ok", 0, "  ok \r\n");
    fakes.answer("powershell", "fail-err", 1, "out text", "\n  err text \n");
    fakes.answer("powershell", "fail-out", 1, " only out \n");
    fakes.answer("powershell", "fail-none", 1, "");
    // Output is trimmed of spaces and line breaks at both ends: "  ok \r\n" gives "ok".
    EXPECT_EQ(run_powershell("Write-Output ok; $a = 'b c'").value(), "ok");
    // A failed run reports its trimmed standard error, or its trimmed standard output when the
    // error is empty, or an empty text when both are empty.
    EXPECT_EQ(run_powershell("fail-err").error(), "err text");
    EXPECT_EQ(run_powershell("fail-out").error(), "only out");
    EXPECT_EQ(run_powershell("fail-none").error(), "");
    // The whole script arrives as one argument, with its spaces and quotes intact.
    EXPECT_EQ(scripts(fakes).front(), "Write-Output ok; $a = 'b c'");

    // With FakeTools given an empty directory, the run fails and the error starts with
    // "PowerShell: ".
    FakeTools none("");
    auto r = run_powershell("Get-MpPreference");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("PowerShell: ", 0), 0u);
}

TEST(Defender, AddsChecksAndRemovesExclusionsWithQuotedPaths) {
    FakeTools fakes(SORVEL_FAKE_BIN);
    const std::string launcher = "/opt/Sorvel Launcher";
    // Names that end a PowerShell literal unless every quote is doubled.
    const std::string game = "/home/o'neil/Games/NFS\u2019 World";
    // "both" sends one script for the launcher and then one for the game, each path in single
    // quotes with its quotes doubled.
    ASSERT_TRUE(change_defender_exclusions_for(true, launcher, game, "both").ok());
    EXPECT_EQ(scripts(fakes),
              (std::vector<std::string>{"Add-MpPreference -ExclusionPath '/opt/Sorvel Launcher' -Force",
                                        "Add-MpPreference -ExclusionPath '/home/o''neil/Games/NFS\u2019\u2019 World' -Force"}));
    EXPECT_EQ(fakes.state("defender_exclusions.json"), (nlohmann::json{launcher, game}));

    auto p = check_defender_exclusions_for(launcher, game);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(presence_json(*p).dump(), R"({"has_launcher":true,"has_game":true})");
    // The check reads the whole list with one script that joins the paths with backtick-n line
    // breaks.
    EXPECT_EQ(scripts(fakes).back(), "(Get-MpPreference -ErrorAction Stop).ExclusionPath -join \"`n\"");
    // The length pins the exact text, including the backtick and the escaped double quotes.
    EXPECT_EQ(scripts(fakes).back().size(), 61u);

    // "game" removes only the game path, so only the launcher is left in the state.
    ASSERT_TRUE(change_defender_exclusions_for(false, launcher, game, "game").ok());
    EXPECT_EQ(scripts(fakes).back(), "Remove-MpPreference -ExclusionPath '/home/o''neil/Games/NFS\u2019\u2019 World' -Force");
    EXPECT_EQ(fakes.state("defender_exclusions.json"), (nlohmann::json{launcher}));

    fakes.clear_calls();
    // An empty game path is still sent, as an empty literal.
    ASSERT_TRUE(change_defender_exclusions_for(true, launcher, "", "game").ok());
    EXPECT_EQ(scripts(fakes), (std::vector<std::string>{"Add-MpPreference -ExclusionPath '' -Force"}));

    // A path that would break out of the literal is never run.
    fakes.clear_calls();
    // The launcher's add has already run when the game path is refused, so exactly one script went
    // out and the injected text never ran.
    EXPECT_EQ(change_defender_exclusions_for(true, launcher, "/g\n' ; Remove-Item C:\\ -Recurse ; '", "Launcher").error(),
              "Path with a line break or NUL refused");
    EXPECT_EQ(scripts(fakes).size(), 1u);  // the launcher folder went first
}

// Matching ignores case and one trailing backslash, but the whole path must be equal. Prefixes of
// listed paths and folders below them do not match, and empty paths never do.
TEST(Defender, TheCheckComparesWholePathsInAnyCase) {
    FakeTools fakes(SORVEL_FAKE_BIN);
    fakes.set_state("defender_exclusions.json",
                    nlohmann::json{"C:\\Games\\NFS World\\", "c:\\program files\\sorvel", "D:\\Games"});
    struct Case {
        std::string launcher, game;
        bool has_launcher, has_game;
    };
    const Case cases[] = {
        {"C:\\Program Files\\Sorvel", "c:\\games\\nfs world", true, true},
        {"C:\\Program Files\\Sorvel\\", "C:\\Games\\NFS World", true, true},
        {"C:\\Program Files", "C:\\Games\\NFS", false, false},                // prefixes of excluded paths
        {"C:\\Program Files\\Sorvel\\bin", "D:\\Games\\NFS World", false, false},  // below excluded folders
        {"", "", false, false},
    };
    for (const auto& c : cases) {
        auto p = check_defender_exclusions_for(c.launcher, c.game);
        ASSERT_TRUE(p.ok()) << p.error();
        EXPECT_EQ(p->has_launcher, c.has_launcher) << c.launcher;
        EXPECT_EQ(p->has_game, c.has_game) << c.game;
    }
    // Lines split on CR LF, and case folding covers non-ASCII letters too, so "ÄRGER" matches
    // "ärger".
    EXPECT_TRUE(exclusion_listed("a\r\nÄRGER/Spiele\r\n", "ärger/spiele"));
}

// A failure is reported as the tool's own trimmed output, for checks and changes alike.
TEST(Defender, FailuresAreTheScriptsOwnTexts) {
    FakeTools fakes(SORVEL_FAKE_BIN);
    ASSERT_TRUE(check_defender_api().ok());
    EXPECT_EQ(scripts(fakes), (std::vector<std::string>{"Get-MpPreference -ErrorAction Stop | Out-Null"}));
    fakes.answer("powershell", "Get-MpPreference", 1, "", "Get-MpPreference : Operation failed with the following error: 0x800106ba\n");
    EXPECT_EQ(check_defender_api().error(), "Get-MpPreference : Operation failed with the following error: 0x800106ba");
    EXPECT_EQ(check_defender_exclusions_for("/l", "/g").error(),
              "Get-MpPreference : Operation failed with the following error: 0x800106ba");
    fakes.answer("powershell", "Add-MpPreference", 1, "Access denied", "");
    fakes.clear_calls();
    EXPECT_EQ(change_defender_exclusions_for(true, "/l", "/g", "x").error(), "Access denied");
    // The launcher's add fails first, and that failure ends the command before any script for the
    // game.
    EXPECT_EQ(scripts(fakes).size(), 1u);  // the first failure ends the command
}
