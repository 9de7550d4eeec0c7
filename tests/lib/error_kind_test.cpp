// A failure's kind kept at every hop that puts context before its text: the
// command's own template, its reply and the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/file_utils.hpp"
#include "commands/game_language.hpp"
#include "commands/settings_file.hpp"
#include "common/result.hpp"
#include "kit/process_state.hpp"
#include "kit/temp_dir.hpp"
#include "lib/command_dispatcher.hpp"
#include "lib/command_table.hpp"
#include "lib/handlers/handlers.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;

namespace {

// Err built from a prefix and an earlier failure puts the prefix before that failure's text and
// keeps that failure's kind.
TEST(ErrorKind, ContextGoesBeforeTheTextAndTheKindStays) {
    const Result<int> over = Err("file is larger than 16 MiB", ErrorKind::over_limit);
    const Status plain = Err("no such file");

    // "Failed to read a: " followed by "file is larger than 16 MiB" gives the joined text, and the
    // kind stays over_limit.
    const Err with_context("Failed to read a: ", over);
    EXPECT_EQ(with_context.text, "Failed to read a: file is larger than 16 MiB");
    EXPECT_EQ(with_context.kind, ErrorKind::over_limit);

    const Status from_result = Err("b: ", over);
    EXPECT_EQ(from_result.error(), "b: file is larger than 16 MiB");
    EXPECT_EQ(from_result.error_kind(), ErrorKind::over_limit);

    // Err with no prefix passes text and kind on unchanged, even from a Result<int> into a
    // Result<std::string>.
    const Result<std::string> passed_on = Err(over);
    EXPECT_EQ(passed_on.error(), "file is larger than 16 MiB");
    EXPECT_EQ(passed_on.error_kind(), ErrorKind::over_limit);

    // A plain Err has kind other, and that kind is carried through a prefix too.
    const Result<int> from_status = Err("c: ", plain);
    EXPECT_EQ(from_status.error(), "c: no such file");
    EXPECT_EQ(from_status.error_kind(), ErrorKind::other);

    // Nested prefixes stack outer before inner, and the kind survives both hops.
    const Status twice = Err("outer: ", Status(Err("inner: ", over)));
    EXPECT_EQ(twice.error(), "outer: inner: file is larger than 16 MiB");
    EXPECT_EQ(twice.error_kind(), ErrorKind::over_limit);
}

// A settings file above its bound: the commands' texts are as they always
// were, and each hop up to the dispatcher's outcome still says over_limit.
TEST(ErrorKind, AnOversizedSettingsFileIsOverLimitUpToTheDispatcher) {
    TempDir home;
    EnvGuard env;
    // The file below is placed where the test expects the settings lookup to find it: under HOME,
    // with APPDATA unset.
    env.set("APPDATA", std::nullopt);
    env.set("HOME", (home.path() / "erin").string());
    const fs::path file =
        home.path() / "erin/.wine/drive_c/users/erin/AppData/Roaming/Need for Speed World/Settings/UserSettings.xml";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "<Settings/>";
    // One byte over the bound. The cause text below assumes that kMaxSettingsFileBytes is 16 MiB.
    fs::resize_file(file, kMaxSettingsFileBytes + 1);  // sparse: no 16 MiB written
    const std::string cause = "file is larger than 16 MiB";

    // The kind is checked on the direct calls first, then after handlers::to_reply wraps them.
    ASSERT_EQ(get_game_language().error(), "Failed to read UserSettings.xml: " + cause);
    EXPECT_EQ(get_game_language().error_kind(), ErrorKind::over_limit);
    EXPECT_EQ(set_game_language("DE").error_kind(), ErrorKind::over_limit);
    EXPECT_EQ(handlers::to_reply(get_game_language()).error_kind(), ErrorKind::over_limit);
    EXPECT_EQ(handlers::to_reply(set_game_language("DE")).error_kind(), ErrorKind::over_limit);

    struct Case {
        const char* command;
        nlohmann::json args;
        std::string text;
    };
    // Each case goes through find_command and run_command, the dispatcher's path.
    // read_settings_file names the full path in its text, while the other two name only
    // UserSettings.xml.
    const Case cases[] = {
        {"get_game_language", nlohmann::json::object(), "Failed to read UserSettings.xml: " + cause},
        {"set_game_language", {{"language", "DE"}}, "Failed to read UserSettings.xml: " + cause},
        {"read_settings_file", {{"path", file.string()}}, "Failed to read " + file.string() + ": " + cause},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const CommandRow* row = find_command(c.command);
        ASSERT_NE(row, nullptr);
        auto outcome = run_command(*row, c.args, nullptr);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), c.text);
        EXPECT_EQ(outcome.error_kind(), ErrorKind::over_limit);
    }
    // An unchanged size shows that set_game_language failed before writing anything.
    EXPECT_EQ(fs::file_size(file), kMaxSettingsFileBytes + 1);  // nothing written over it

    // An ordinary failure stays ordinary on the same road.
    fs::remove(file);
    // With the file gone, the not-found text comes back with kind other.
    auto missing = run_command(*find_command("set_game_language"), {{"language", "DE"}}, nullptr);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "UserSettings.xml not found. Launch the game at least once first.");
    EXPECT_EQ(missing.error_kind(), ErrorKind::other);
    // So does a decoding error.
    auto undecoded = run_command(*find_command("set_game_language"), nlohmann::json::object(), nullptr);
    ASSERT_FALSE(undecoded.ok());
    EXPECT_EQ(undecoded.error_kind(), ErrorKind::other);
}

}  // namespace
