/*
 * Tests reading and writing the game's language code in its XML user settings. The code lives in a
 * Language element under UI, and a write also updates the chat group inside PersistentValue. Reads
 * fall back to EN whenever no usable code is found, while writes fail on malformed XML and
 * otherwise leave the rest of the document as it was. The command tests locate the settings file
 * under HOME's .wine/drive_c tree and check that a failed write leaves the file untouched.
 */
#include "commands/game_language.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/fake_tools.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;

namespace {

// Builds a settings document with the language under Settings/UI and a chat group whose default is
// EN unless another is given.
std::string doc(const std::string& language, const std::string& chat = "<DefaultChatGroup>EN</DefaultChatGroup>") {
    return "<?xml version=\"1.0\"?>\n<Settings><PersistentValue><Chat>" + chat +
           "</Chat></PersistentValue>\n<UI a='1'><Language>" + language + "</Language></UI></Settings>\n";
}

}  // namespace

TEST(GameLanguage, ReadsTheTrimmedCodeOrEnglish) {
    struct Case {
        std::string document;
        std::string code;
    };
    // Only a Language directly under UI counts, matched case-sensitively. Its text is trimmed and
    // entity-decoded, and empty, blank, unknown-entity or CDATA content falls back to EN. Comments
    // inside are skipped, a parse fault after the element still yields its code, and one before it
    // yields EN.
    const Case cases[] = {
        {doc("DE"), "DE"},
        {doc(" \n DE\t "), "DE"},
        {doc("F&amp;R"), "F&R"},
        {"<Settings><UI><Language/></UI></Settings>", "EN"},
        {doc("   "), "EN"},
        {doc("&bogus;"), "EN"},
        {doc("<![CDATA[FR]]>"), "EN"},
        {"<Settings><Language>FR</Language><UI><language>IT</language></UI></Settings>", "EN"},
        {"<Settings><UI><Language><!--c-->PL</Language></UI></Settings>", "PL"},
        {"<Settings><UI><Language>RU</Language></Oops>", "RU"},  // found before the fault
        {"<Settings><UI></Oops><Language>RU</Language></UI></Settings>", "EN"},
        {"\xEF\xBB\xBF<Settings><UI><Language>ES</Language></UI></Settings>", "ES"},
        {"", "EN"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_game_language(c.document), c.code) << c.document;
}

TEST(GameLanguage, WritesBothPlacesAndKeepsTheRest) {
    auto out = write_game_language(doc("EN"), "FR");
    ASSERT_TRUE(out.ok()) << out.error();
    // Both the UI language and the default chat group receive the new code.
    EXPECT_EQ(*out, doc("FR", "<DefaultChatGroup>FR</DefaultChatGroup>"));

    // Only existing texts change: nothing is added, empty elements stay empty.
    EXPECT_EQ(write_game_language("<Settings><UI><Language>EN</Language></UI></Settings>", "DE").value(),
              "<Settings><UI><Language>DE</Language></UI></Settings>");
    // The closing tag with a space is written back without it, so the output is reserialized
    // rather than patched in place.
    EXPECT_EQ(write_game_language("<Settings><UI><Language/><Language></Language ></UI></Settings>", "DE").value(),
              "<Settings><UI><Language/><Language></Language></UI></Settings>");
    EXPECT_EQ(write_game_language("<Settings><UI><Language><![CDATA[EN]]></Language></UI></Settings>", "DE").value(),
              "<Settings><UI><Language><![CDATA[EN]]></Language></UI></Settings>");
    auto amp = write_game_language(doc(" EN "), "A&B");
    ASSERT_TRUE(amp.ok());
    // The ampersand is escaped on write and decoded on read, so the code round-trips.
    EXPECT_NE(amp->find("<Language>A&amp;B</Language>"), std::string::npos);
    EXPECT_EQ(read_game_language(*amp), "A&B");
    // The leading bytes before the root element are not written back.
    EXPECT_EQ(write_game_language("\xEF\xBB\xBF<Settings/>", "DE").value(), "<Settings/>");

    // An unclosed element, whether mismatched or cut off, fails with the parse-error prefix.
    for (std::string broken : std::vector<std::string>{"<Settings><UI></Settings>", "<Settings><UI><Language>EN"}) {
        auto r = write_game_language(broken, "DE");
        ASSERT_FALSE(r.ok()) << broken;
        EXPECT_EQ(r.error().rfind("XML parse error: ", 0), 0u);
    }
}

TEST(GameLanguage, CommandsUseTheSettingsFileOfTheOtherCommands) {
    TempDir home;
    EnvGuard env;
    // With APPDATA unset the file is looked for under the .wine tree in HOME; a missing file reads
    // as EN but cannot be written.
    env.set("APPDATA", std::nullopt);
    env.set("HOME", (home.path() / "carol").string());
    EXPECT_EQ(get_game_language().value(), "EN");
    EXPECT_EQ(set_game_language("DE").error(), "UserSettings.xml not found. Launch the game at least once first.");

    const fs::path file =
        home.path() / "carol/.wine/drive_c/users/carol/AppData/Roaming/Need for Speed World/Settings/UserSettings.xml";
    write_file(file, doc("EN"));
    // The owner-only mode set here must survive the write.
    fs::permissions(file, fs::perms(0600));
    ASSERT_TRUE(set_game_language("FR").ok());
    EXPECT_EQ(get_game_language().value(), "FR");
    EXPECT_EQ(read_file(file), doc("FR", "<DefaultChatGroup>FR</DefaultChatGroup>"));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    write_file(file, "<Settings><UI></Settings>");
    // A parse failure leaves the file exactly as it was, and reading it falls back to EN.
    EXPECT_EQ(set_game_language("IT").error().rfind("XML parse error: ", 0), 0u);
    EXPECT_EQ(read_file(file), "<Settings><UI></Settings>");
    EXPECT_EQ(get_game_language().value(), "EN");

    write_file(file, "<Settings>\xC3</Settings>");
    // Invalid UTF-8 fails the read instead of falling back to EN.
    EXPECT_EQ(get_game_language().error(), "Failed to read UserSettings.xml: stream did not contain valid UTF-8");

    // Without HOME neither command can locate the file.
    env.set("HOME", std::nullopt);
    EXPECT_EQ(get_game_language().error(), "Cannot determine HOME");
    EXPECT_EQ(set_game_language("DE").error(), "Cannot determine HOME");
}
