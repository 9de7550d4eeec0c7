/*
 * Tests the Unicode-aware lower-casing used for process names, the whole-name process match built
 * on it, and get_wine_version run against fake wine scripts on a private PATH. Version text is
 * trimmed and repaired; a failing or killed wine and a missing or non-executable wine give two
 * separate errors.
 */
#include "commands/process_queries.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kit/process_state.hpp"

using namespace sorvel;
namespace fs = std::filesystem;

TEST(Utf8ToLower, LatinGreekCyrillicAndSpecialCases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Each case compares full byte strings, so multi-byte results such as the dotted capital I's
    // longer lower form must match exactly.
    std::vector<Case> cases = {
        {"NFSW.EXE", "nfsw.exe"},
        {"nfsw.exe", "nfsw.exe"},
        {"ÀÉÎÕÜÇÑ", "àéîõüçñ"},
        {"ĀĂĄĆŁŃŒŠŸŽ", "āăąćłńœšÿž"},
        {"ΑΒΓΔΩ", "αβγδω"},
        {"ΆΈΊΌΎΏ", "άέίόύώ"},
        {"ΟΔΟΣ", "οδος"},      // final sigma
        {"ΣΟΦΙΑ", "σοφια"},    // not final
        {"Σ", "σ"},            // a lone capital sigma is not word-final
        {"ΟΔΟΣ.EXE", "οδοσ.exe"},  // a letter follows past the dot
        {"ΟΔΟΣ EXE", "οδος exe"},
        {"ДОМ ЁЖ", "дом ёж"},
        {"İSTANBUL", "i\xCC\x87stanbul"},
        {"Ａｂ", "ａｂ"},  // full-width letters
        {"123-_.", "123-_."},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8_to_lower(c.in), std::optional<std::string>(c.out));
    }
    // Input that is not valid UTF-8 gives no result at all.
    EXPECT_EQ(utf8_to_lower("bad\xff"), std::nullopt);
}

TEST(AnyProcessNamed, WholeNamesWithoutCase) {
    // Names are compared whole after lower-casing both sides, so prefixes, suffixes and trailing
    // spaces do not match.
    std::vector<std::string> running = {"systemd", "nfsw.exe", "\xff\xfe", "Ωmega"};
    struct Case {
        const char* wanted;
        bool found;
    };
    std::vector<Case> cases = {
        {"nfsw.exe", true}, {"NFSW.EXE", true}, {"Nfsw.Exe", true}, {"nfsw", false},
        {"nfsw.exe ", false}, {"fsw.exe", false}, {"ωMEGA", true},
        {"", true},  // the name that is not valid UTF-8 counts as ""
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(any_process_named(running, c.wanted), c.found);
    }
    // The empty name only matches when a process name fails lower-casing.
    EXPECT_FALSE(any_process_named({"systemd"}, ""));
}

namespace {

// A temporary folder put first on PATH, where a fake `wine` may be placed.
class FakePath : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the buffer must be writable.
        char tmpl[] = "/tmp/sorvel-wine-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Nothing but the fake folder: the fake scripts use shell built-ins only.
        env_.set("PATH", dir_.string() + ":/nonexistent-folder");
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void fake_wine(const std::string& body) {
        fs::path p = dir_ / "wine";
        // The script gets a shell line, is made executable by its owner, and the stream is closed
        // at the end of this statement, before anything runs it.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
    }
    sorvel::testkit::EnvGuard env_;
    fs::path dir_;
};

}  // namespace

TEST_F(FakePath, WineVersionIsTrimmed) {
    // Leading spaces and trailing newlines are dropped, and text written to standard error is not
    // part of the version.
    fake_wine("printf '  wine-8.0.2 (Debian 8.0.2~repack-4)\\n\\n'\necho ignored >&2\n");
    auto v = get_wine_version();
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(*v, "wine-8.0.2 (Debian 8.0.2~repack-4)");
}

TEST_F(FakePath, WineVersionWithInvalidUtf8IsRepaired) {
    fake_wine("printf 'wine-\\377\\n'\n");
    auto v = get_wine_version();
    ASSERT_TRUE(v.ok()) << v.error();
    // The byte that is not valid UTF-8 is replaced, not refused.
    EXPECT_EQ(*v, "wine-\xEF\xBF\xBD");
}

TEST_F(FakePath, WineThatFails) {
    fake_wine("echo wine-9.0\nexit 1\n");
    auto v = get_wine_version();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "Wine command failed");

    // A wine killed by a signal fails the same way as a nonzero exit, even though no output is
    // checked.
    fake_wine("kill -KILL $$\n");
    v = get_wine_version();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "Wine command failed");
}

TEST_F(FakePath, WineThatIsAbsent) {
    auto v = get_wine_version();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "Wine not installed");

    // Present but not runnable counts as absent too.
    std::ofstream(dir_ / "wine") << "not a program";
    // Without execute permission the file cannot start, which reports the same error as no file at
    // all.
    fs::permissions(dir_ / "wine", fs::perms::owner_read | fs::perms::owner_write);
    v = get_wine_version();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "Wine not installed");
}
