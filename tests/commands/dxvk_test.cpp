/*
 * Exercises the commands that detect, remove and install a replacement d3d9.dll in a game folder.
 * Status comes from a version marker file. Removal either restores a .bak copy, or deletes the
 * library only when the marker shows the launcher placed it. Installation builds a PowerShell
 * script and runs it through the tool runner. A local helper reads single-quoted literals back out
 * of that script, so the tests can prove the game folder survives quoting unchanged, and fake
 * tools record each call so the exact script passed can be compared.
 */
#include "commands/dxvk.hpp"

#include <gtest/gtest.h>

#include "commands/service_settings.hpp"
#include "kit/fake_tools.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;

namespace {

// The value of the first single-quoted literal assigned to `$name`, read as
// PowerShell reads it (any single-quote kind ends it, a doubled one stands
// for one).
std::optional<std::string> ps_literal(const std::string& script, const std::string& name) {
    // Only the first assignment to the name is considered, and it must be written with exactly one
    // space on each side of '='.
    std::string head = "$" + name + " = ";
    std::size_t at = script.find(head);
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + head.size();
    // Returns the byte length of a quote starting at k: 1 for the ASCII quote, 3 for one of the
    // accepted multi-byte forms, 0 if there is none.
    auto quote = [&](std::size_t k) -> std::size_t {
        if (k < script.size() && script[k] == '\'') return 1;
        // The k + 2 bound keeps all three bytes inside the script before their values are
        // compared.
        if (k + 2 < script.size() && script.compare(k, 2, "\xE2\x80") == 0 &&
            static_cast<unsigned char>(script[k + 2]) >= 0x98 && static_cast<unsigned char>(script[k + 2]) <= 0x9B)
            return 3;
        return 0;
    };
    std::size_t q = quote(i);
    if (!q) return std::nullopt;
    i += q;
    std::string out;
    while (i < script.size()) {
        // A quote followed at once by another quote is an escaped pair and yields the second one;
        // for example 'it''s' reads back as it's.
        if (std::size_t q1 = quote(i)) {
            std::size_t q2 = quote(i + q1);
            // A lone quote closes the literal, which counts only if a line break follows
            // immediately, so a literal with more code after it on the same line is no match.
            if (!q2) return script.compare(i + q1, 1, "\n") == 0 ? std::optional(out) : std::nullopt;
            out += script.substr(i + q1, q2);
            i += q1 + q2;
            continue;
        }
        out += script[i++];
    }
    // Running off the end of the script without a closing quote yields no literal.
    return std::nullopt;
}

}  // namespace

// With no marker the folder is not installed and the version is null. A marker's text becomes the
// version, with its trailing line break dropped. An empty marker still counts as installed, and
// bytes that are not valid UTF-8 leave the version null while installed stays true. A folder that
// does not exist is reported as not installed rather than failing.
TEST(Dxvk, CheckReadsTheMarker) {
    TempDir game;
    EXPECT_EQ(dxvk_status_json(check_dxvk(game.path())).dump(), R"({"installed":false,"version":null})");
    write_file(game / ".dxvk_installed", "2.4\n");
    EXPECT_EQ(dxvk_status_json(check_dxvk(game.path())).dump(), R"({"installed":true,"version":"2.4"})");
    write_file(game / ".dxvk_installed", "");
    EXPECT_EQ(dxvk_status_json(check_dxvk(game.path())).dump(), R"({"installed":true,"version":""})");
    write_file(game / ".dxvk_installed", "2.\xFF");
    EXPECT_EQ(dxvk_status_json(check_dxvk(game.path())).dump(), R"({"installed":true,"version":null})");
    EXPECT_FALSE(check_dxvk((game / "missing").string()).installed);
}

TEST(Dxvk, RemovalRestoresTheBackupOrRemovesOnlyItsOwnLibrary) {
    TempDir game;
    const auto lib = game / "d3d9.dll", bak = game / "d3d9.dll.bak", marker = game / ".dxvk_installed";
    // With a backup: it goes back in place.
    write_file(lib, "dxvk");
    write_file(bak, "original");
    write_file(marker, "2.4");
    ASSERT_TRUE(remove_dxvk(game.path()).ok());
    EXPECT_EQ(read_file(lib), "original");
    EXPECT_FALSE(fs::exists(bak));
    EXPECT_FALSE(fs::exists(marker));

    // No backup and no marker: the library is the game's own and stays.
    ASSERT_TRUE(remove_dxvk(game.path()).ok());
    EXPECT_EQ(read_file(lib), "original");

    // No backup, but the marker says the launcher put it there.
    write_file(lib, "dxvk");
    write_file(marker, "2.4");
    ASSERT_TRUE(remove_dxvk(game.path()).ok());
    EXPECT_FALSE(fs::exists(lib));
    EXPECT_FALSE(fs::exists(marker));

    // Nothing there at all.
    EXPECT_TRUE(remove_dxvk(game.path()).ok());
    // The backup and marker went with the earlier steps, so a final removal leaves the folder
    // empty.
    EXPECT_TRUE(fs::is_empty(game.path()));

    // A backup that cannot be read leaves the library alone.
    write_file(lib, "dxvk");
    // A directory in the backup's place makes the restore fail; the error carries a fixed prefix
    // and the library keeps its content.
    fs::create_directory(bak);
    auto st = remove_dxvk(game.path());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("Restore backup failed: ", 0), 0u) << st.error();
    EXPECT_EQ(read_file(lib), "dxvk");
}

TEST(Dxvk, TheScriptCarriesTheFolderSafelyAndStopsOnAFailedBackup) {
    // The folder mixes ASCII and curly quotes with text that would run as PowerShell commands if a
    // quote closed early; reading it back intact shows every quote kind is escaped inside the
    // literal.
    const std::string folder = "/home/o'neil/Games/NFS\u2018World\u2019 '; Remove-Item -Recurse C:\\ #";
    auto script = dxvk_install_script(folder);
    ASSERT_TRUE(script.ok()) << script.error();
    EXPECT_EQ(ps_literal(*script, "gameDir"), folder);
    EXPECT_EQ(ps_literal(*script, "version"), "2.4");
    EXPECT_EQ(ps_literal(*script, "url"), std::string(dxvk_archive_url()));
    // A line break in the path is refused before any script is built.
    EXPECT_EQ(dxvk_install_script("/g\n").error(), "Path with a line break or NUL refused");

    // The steps and their texts, in order.
    std::vector<std::string> in_order = {
        "$ErrorActionPreference = 'Stop'",
        "[Net.SecurityProtocolType]::Tls12",
        "'dxvk_install.tar.gz'",
        "'dxvk_extract'",
        "'[DXVK] Downloading...'",
        "Invoke-WebRequest -Uri $url -OutFile $archive -UseBasicParsing",
        "New-Item -ItemType Directory -Path $extract",
        "'[DXVK] Extracting...'",
        "'System32\\tar.exe'",
        "'tar.exe not found (requires Windows 10 1803+)'",
        "& $tar -tzf $archive",
        "-contains '..'",
        "& $tar -xzf $archive -C $extract $member",
        "\"tar extraction failed (code $LASTEXITCODE)\"",
        "\"x32/d3d9.dll not found in archive at $source\"",
        "[IO.File]::ReadAllBytes($target)",
        "throw \"could not back up original d3d9.dll, nothing was replaced",
        "'[DXVK] Backed up original d3d9.dll'",
        "Copy-Item -LiteralPath $source -Destination $target -Force",
        "'[DXVK] Installed d3d9.dll'",
        "'.dxvk_installed'), $version, (New-Object Text.UTF8Encoding $false)",
        "'[DXVK] Done'",
        "[Console]::Error.WriteLine($_.Exception.Message)",
    };
    // Each step is searched from the end of the previous match, so a step that appears only
    // earlier in the script fails the test as out of order.
    std::size_t at = 0;
    for (const auto& step : in_order) {
        std::size_t found = script->find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step;
        at = found + step.size();
    }
}

TEST(Dxvk, InstallRunsTheScriptThroughPowerShellAndReportsItsErrors) {
    FakeTools fakes(SORVEL_FAKE_BIN);
    // With the fakes on the path there is exactly one PowerShell call, and its fourth argument is
    // the whole script, identical to what dxvk_install_script builds.
    ASSERT_TRUE(install_dxvk("/games/nfs").ok());
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, "powershell");
    ASSERT_EQ(calls[0].args.size(), 4u);
    EXPECT_EQ(calls[0].args[3], dxvk_install_script("/games/nfs").value());

    // On a nonzero exit the error is the last text given to the fake, with its CR LF stripped; the
    // progress lines do not appear in it.
    fakes.answer("powershell", "dxvk_install", 1, "[DXVK] Downloading...\n[DXVK] Extracting...\n",
                 "tar.exe not found (requires Windows 10 1803+)\r\n");
    EXPECT_EQ(install_dxvk("/games/nfs").error(), "tar.exe not found (requires Windows 10 1803+)");

    // With no fake tools reachable the launch itself fails, and the error is prefixed with the
    // tool name.
    FakeTools none("");
    EXPECT_EQ(install_dxvk("/games/nfs").error().rfind("PowerShell: ", 0), 0u);
}
