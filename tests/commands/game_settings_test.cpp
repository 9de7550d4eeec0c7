/*
 * Tests that reading, writing and locating the game's user settings XML behave as the command
 * layer expects. read_game_settings maps fixed element and attribute paths onto a GameSettings
 * record and falls back to a field's default on text it refuses. write_game_settings rewrites only
 * those values and leaves all other bytes of the document as they were. The get/set commands find
 * the file from APPDATA, or else from a Wine prefix under HOME, and the *_at variants guard the
 * file itself against bad values, bad bytes, oversized or special files, and partial replacement.
 */
#include "commands/game_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "commands/settings_file.hpp"
#include "kit/fake_tools.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;

namespace {

// Sample documents come from the build's test data folder; full.xml holds every field that
// fixture_settings lists.
const fs::path kData = fs::path(SORVEL_TEST_DATA) / "game_settings";

// The record the fixture holds.
GameSettings fixture_settings() {
    // Every value here differs from the GameSettings default so that a field the reader misses
    // fails the comparison; for example fsaa_level is -1.
    GameSettings s;
    s.screen_width = 1920;
    s.screen_height = 1080;
    s.screen_windowed = true;
    s.brightness = 60;
    s.vsync = false;
    s.performance_level = 5;
    s.base_texture_filter = 2;
    s.base_texture_max_anisotropy = 16;
    s.road_texture_filter = 2;
    s.road_texture_max_anisotropy = 8;
    s.car_environment_map = 3;
    s.global_detail_level = 4;
    s.road_reflection = 2;
    s.shader_detail = 4;
    s.shadow_detail = 3;
    s.fsaa_level = -1;
    // The chained assignment sets all six flags to true in one statement.
    s.motion_blur = s.particle_system = s.post_processing = s.rain = s.water_sim = s.visual_treatment = true;
    s.max_skid_marks = 200;
    s.audio_mode = 2;
    s.audio_quality = 1;
    s.master_volume = 0.8f;
    s.sfx_volume = 0.25f;
    s.car_volume = 0.5f;
    s.speech_volume = 0.75f;
    s.music_volume = 0.1f;
    s.frontend_music_volume = 0.3f;
    s.camera = 3;
    s.transmission = 2;
    s.damage = false;
    s.speed_units = 0;
    return s;
}

// Wraps the inner text in the element path the reader expects for video fields, which are element
// text, while audio fields are attributes of one empty AudioOptions element.
std::string video(const std::string& inner) { return "<Settings><VideoConfig>" + inner + "</VideoConfig></Settings>"; }
std::string audio(const std::string& attrs) {
    return "<Settings><UI><Audio><AudioOptions " + attrs + "/></Audio></UI></Settings>";
}

// Puts the settings file where the path rule finds it, for one test.
class SettingsHome {
public:
    // With APPDATA unset, the path rule falls back to the Wine prefix, and HOME's last component
    // is the user name reused inside that prefix.
    SettingsHome() {
        env.set("APPDATA", std::nullopt);
        env.set("HOME", (home.path() / "alice").string());
    }
    // The same user-name component appears twice: once as the folder under the temp dir and once
    // under drive_c/users.
    fs::path wine_file() const {
        return home.path() / "alice/.wine/drive_c/users/alice/AppData/Roaming/Need for Speed World/Settings/UserSettings.xml";
    }
    // env is declared after home, so it is destroyed first and restores the variables before the
    // temp folder is removed.
    TempDir home;
    EnvGuard env;
};

// Gives the permission bits as four octal digits, for example "0640"; the result of stat is not
// checked, so the path must exist.
std::string mode_of(const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    char buf[8];
    // Masking with 07777 drops the file-type bits and keeps the setuid, setgid, sticky and rwx
    // bits, which fits in the 8-byte buffer with its terminator.
    std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
    return buf;
}

}  // namespace

TEST(GameSettings, ReadsEveryFieldFromBothKindsOfPlaces) {
    EXPECT_EQ(read_game_settings(read_file(kData / "full.xml")), fixture_settings());
    // A byte-order mark is skipped.
    EXPECT_EQ(read_game_settings("\xEF\xBB\xBF" + read_file(kData / "full.xml")), fixture_settings());
    // An empty document is not an error for the reader: every field stays at its default.
    EXPECT_EQ(read_game_settings(""), GameSettings{});
}

TEST(GameSettings, ValuesFollowTheirRulesAndBadTextGivesTheDefault) {
    struct Case {
        std::string doc;
        GameSettings expected;
    };
    // Builds a default record with only the fields the lambda touches, so each case states exactly
    // which values should have been read.
    auto with = [](auto edit) {
        GameSettings s;
        edit(s);
        return s;
    };
    // Element text may carry surrounding spaces, a leading sign and character references, but not
    // decimals, hex or unknown entities; integers must fit int32 (INT32_MIN reads, 2147483648 does
    // not). Booleans take any integer, with nonzero meaning true, and nothing else. Float
    // attributes accept forms like ".5", "1." and exponents but refuse leading spaces, "1e",
    // commas, and anything non-finite or outside float range. A repeated element whose later copy
    // is bad leaves the default, because the last copy decides.
    const std::vector<Case> cases = {
        {video("<brightness> 60 </brightness>"), with([](auto& s) { s.brightness = 60; })},
        {video("<brightness>60.5</brightness>"), GameSettings{}},
        {video("<brightness>0x3C</brightness>"), GameSettings{}},
        {video("<brightness>&#54;0</brightness>"), with([](auto& s) { s.brightness = 60; })},
        {video("<brightness>6&bogus;0</brightness>"), GameSettings{}},
        {video("<brightness>+7</brightness><screenwidth>-1</screenwidth>"),
         with([](auto& s) { s.brightness = 7, s.screen_width = -1; })},
        {video("<screenwidth>2147483648</screenwidth>"), GameSettings{}},
        {video("<screenwidth>-2147483648</screenwidth>"),
         with([](auto& s) { s.screen_width = std::numeric_limits<int32_t>::min(); })},
        {video("<vsyncon>yes</vsyncon>"), GameSettings{}},  // default true
        {video("<vsyncon>0</vsyncon>"), with([](auto& s) { s.vsync = false; })},
        {video("<vsyncon>-3</vsyncon><rainenable>2</rainenable>"), with([](auto& s) { s.rain = true; })},
        {video("<brightness>1</brightness><brightness>bad</brightness>"), GameSettings{}},
        {video("<brightness></brightness>"), GameSettings{}},
        {audio("MasterVol=\" 0.8\""), GameSettings{}},
        {audio("MasterVol=\"0.8\" SFXVol=\".5\" CarVol=\"1e-1\" SpeechVol=\"-2.5E+0\""),
         with([](auto& s) { s.master_volume = 0.8f, s.sfx_volume = 0.5f, s.car_volume = 0.1f, s.speech_volume = -2.5f; })},
        // A value the file can hold but the record cannot keep reads as the default.
        {audio("MasterVol=\"inf\" SFXVol=\"NaN\" CarVol=\"1e39\" SpeechVol=\"-Infinity\""), GameSettings{}},
        {audio("MasterVol=\"1.\" SFXVol=\"1e\" CarVol=\"0,5\" mastervol=\"0\""),
         with([](auto& s) { s.master_volume = 1.0f; })},
        // Places are whole paths, names compared exactly.
        {"<Settings><Other><screenwidth>800</screenwidth></Other><VideoConfig><ScreenWidth>640</ScreenWidth>"
         "</VideoConfig></Settings>",
         GameSettings{}},
        // Fields kept in two places take the one met last.
        {"<Settings><Physics><CameraPOV>3</CameraPOV></Physics><UI><Gameplay><GamePlayOptions camera=\"1\"/>"
         "</Gameplay></UI></Settings>",
         with([](auto& s) { s.camera = 1; })},
        {"<Settings><UI><Gameplay><GamePlayOptions camera=\"1\" transmission=\"0\"></GamePlayOptions></Gameplay>"
         "</UI><Physics><CameraPOV>3</CameraPOV></Physics></Settings>",
         with([](auto& s) { s.camera = 3, s.transmission = 0; })},
        {"<Settings><VideoConfig><audiomode>0</audiomode></VideoConfig><UI><Audio><AudioOptions AudioMode=\"3\">"
         "</AudioOptions></Audio></UI></Settings>",
         with([](auto& s) { s.audio_mode = 3; })},
        // Broken and cut-off documents keep what was read before the fault.
        {"<Settings><VideoConfig><screenwidth>800</screenwidth><screenheight>600</screenheigth>",
         with([](auto& s) { s.screen_width = 800; })},
        {"<Settings><VideoConfig><screenwidth>800</screenwidth><screenheight>6", with([](auto& s) { s.screen_width = 800; })},
        {"<Settings><VideoConfig><screenwidth>800</screenwidth><scre", with([](auto& s) { s.screen_width = 800; })},
    };
    // Streaming the document into the failure message shows which case failed.
    for (const auto& c : cases) EXPECT_EQ(read_game_settings(c.doc), c.expected) << c.doc;
}

TEST(GameSettings, WritingChangesOnlyTheValuesAndKeepsEverythingElse) {
    // The changes include fields stored as element text, as attributes and as a float, so the
    // golden file checks each kind of rewrite.
    GameSettings s = fixture_settings();
    s.screen_width = 2560;
    s.screen_windowed = false;
    s.master_volume = 1.0f;
    s.sfx_volume = 0.52f;
    s.camera = 1;
    s.speed_units = 1;
    s.fsaa_level = 4;
    // The input carries a byte-order mark; whatever the writer does with it must match
    // full_written.xml byte for byte.
    auto out = write_game_settings("\xEF\xBB\xBF" + read_file(kData / "full.xml"), s);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, read_file(kData / "full_written.xml"));
    // Reading the written text back must give exactly the record that was written, so formatting
    // cannot lose precision.
    EXPECT_EQ(read_game_settings(*out), s);
    // Writing what was read changes nothing more.
    auto again = write_game_settings(*out, s);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *out);
}

TEST(GameSettings, WritingLeavesEmptyElementsEmptyAndFillsOpenOnes) {
    // Only screen_width and brightness differ from the defaults, so the expected output shows how
    // each element form is treated.
    GameSettings s;
    s.screen_width = 1280;
    s.brightness = 70;
    auto out = write_game_settings(
        "<Settings><VideoConfig><screenwidth/><brightness></brightness>after<x a=\"&amp;\"/></VideoConfig></Settings>", s);
    ASSERT_TRUE(out.ok()) << out.error();
    // The self-closing screenwidth stays empty even though a value was set, while the
    // open-and-closed brightness element gets its text; the text after it and the escaped
    // attribute are kept as they were.
    EXPECT_EQ(*out, "<Settings><VideoConfig><screenwidth/><brightness>70</brightness>after<x a=\"&amp;\"/></VideoConfig></Settings>");

    // Unlike the reader, which keeps what it read before a fault, the writer refuses any malformed
    // input: an unclosed element, a duplicate attribute, a truncated document, an unterminated
    // tag, or an unknown entity.
    for (std::string broken : std::vector<std::string>{"<Settings><VideoConfig></Settings>", "<Settings><a b=\"1\" b=\"2\"/></Settings>",
                               "<Settings><VideoConfig><screenwidth>1</screenwidth>", "<Settings", "<Settings>&bogus;"}) {
        auto r = write_game_settings(broken, s);
        ASSERT_FALSE(r.ok()) << broken;
        // rfind with a start position of 0 only matches at the very beginning, so this checks the
        // prefix of the message.
        EXPECT_EQ(r.error().rfind("XML parse error: ", 0), 0u) << r.error();
    }
}

TEST(GameSettings, FloatsAreWrittenInTheirShortestPlainForm) {
    // Each float is written in the shortest decimal that reads back as the same float, with no
    // exponent and no trailing ".0".
    EXPECT_EQ(format_float_value(0.52f), "0.52");
    EXPECT_EQ(format_float_value(1.0f), "1");
    EXPECT_EQ(format_float_value(0.5f), "0.5");
    EXPECT_EQ(format_float_value(-0.25f), "-0.25");
    // Large values are written out in plain digits: 1e20f comes out as 21 digits, not in exponent
    // form.
    EXPECT_EQ(format_float_value(1e20f), "100000000000000000000");
    EXPECT_EQ(format_float_value(1e-7f), "0.0000001");
    // The JSON reply puts sfx_volume right after master_volume and shows the default 0.52, not the
    // longer decimal of the float widened to double.
    auto reply = encode_game_settings(GameSettings{}).dump();
    EXPECT_NE(reply.find("\"master_volume\":1.0,\"sfx_volume\":0.52,"), std::string::npos) << reply;
}

TEST(GameSettings, CommandsUseOneFileForReadingAndWriting) {
    // Each test gets its own HOME with no APPDATA; nothing exists at the Wine path yet.
    SettingsHome h;
    // No file yet: the defaults, and nothing to write into.
    auto none = get_game_settings();
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(*none, GameSettings{});
    // A missing file reads as the defaults, but setting refuses because there is no document to
    // write values into.
    EXPECT_EQ(set_game_settings(GameSettings{}).error(),
              "UserSettings.xml not found. Launch the game at least once first.");
    // The access check reports the full path it tried, which shows the Wine-prefix rule was used.
    EXPECT_EQ(test_xml_access().error(), "File not found at: " + h.wine_file().string());

    // Without APPDATA both go through the Wine prefix below HOME.
    write_file(h.wine_file(), read_file(kData / "full.xml"));
    // Starting from the file that was just written, a round trip through set and get must keep
    // every field, including the changed brightness.
    GameSettings s = fixture_settings();
    s.brightness = 33;
    ASSERT_TRUE(set_game_settings(s).ok());
    EXPECT_EQ(get_game_settings().value(), s);

    // With APPDATA set both use it.
    TempDir appdata;
    // Changing only the environment moves both commands to a new file, so the path is worked out
    // again on each call.
    h.env.set("APPDATA", appdata.path().string());
    // The path below APPDATA is the same Roaming suffix that the Wine prefix uses.
    const fs::path roaming = appdata / "Need for Speed World/Settings/UserSettings.xml";
    // Nothing exists under APPDATA yet, so get returns defaults rather than the Wine file's
    // values.
    EXPECT_EQ(get_game_settings().value(), GameSettings{});
    write_file(roaming, video("<brightness>10</brightness>"));
    EXPECT_EQ(get_game_settings()->brightness, 10);
    s.brightness = 90;
    ASSERT_TRUE(set_game_settings(s).ok());
    EXPECT_EQ(get_game_settings()->brightness, 90);
    // The Wine-prefix file still holds 33, so the write under APPDATA did not touch it.
    EXPECT_EQ(read_game_settings(read_file(h.wine_file())).brightness, 33);

    // An empty APPDATA counts as unset.
    h.env.set("APPDATA", "");
    // Back on the Wine file, the 33 written earlier is read again.
    EXPECT_EQ(get_game_settings()->brightness, 33);
}

TEST(GameSettings, PathRuleFailures) {
    EnvGuard env;
    env.set("APPDATA", std::nullopt);
    env.set("HOME", std::nullopt);
    // With neither variable set, all three commands fail in the same path step.
    EXPECT_EQ(get_game_settings().error(), "Cannot determine HOME");
    EXPECT_EQ(set_game_settings(GameSettings{}).error(), "Cannot determine HOME");
    EXPECT_EQ(test_xml_access().error(), "Cannot determine HOME");
    // These HOME values are set but have no last component to use as a user name, so the error
    // names the user name and not HOME.
    for (std::string home : std::vector<std::string>{"/", "", "//"}) {
        env.set("HOME", home);
        EXPECT_EQ(get_game_settings().error(), "Cannot determine username") << home;
    }
    // A trailing slash is ignored: the user name comes from the last non-empty component.
    env.set("HOME", "/home/bob/");
    EXPECT_EQ(user_settings_path().value(),
              "/home/bob/.wine/drive_c/users/bob/AppData/Roaming/Need for Speed World/Settings/UserSettings.xml");
    // HOME containing bytes that are not UTF-8 counts as undeterminable, and APPDATA is checked
    // the same way under its own message.
    env.set("HOME", "/home/\xFF");
    EXPECT_EQ(get_game_settings().error(), "Cannot determine HOME");
    env.set("APPDATA", "/x/\xFF");
    EXPECT_EQ(get_game_settings().error(), "Cannot determine APPDATA");
}

TEST(GameSettings, FailedOrRefusedWritesLeaveTheFileAsItWas) {
    TempDir dir;
    const fs::path file = dir / "UserSettings.xml";
    const std::string original = read_file(kData / "full.xml");
    write_file(file, original);
    fs::permissions(file, fs::perms(0640));

    // Infinity and NaN are refused with the field's name before the file is opened for writing.
    GameSettings bad;
    bad.music_volume = std::numeric_limits<float>::infinity();
    EXPECT_EQ(set_game_settings_at(file, bad).error(), "Invalid value for `music_volume`: not a finite number");
    bad.music_volume = std::nanf("");
    EXPECT_EQ(set_game_settings_at(file, bad).error(), "Invalid value for `music_volume`: not a finite number");
    // None of the refused writes changed the file's bytes.
    EXPECT_EQ(read_file(file), original);

    // A document the writer cannot parse is left exactly as it was, even though it exists and is
    // readable.
    write_file(file, "<Settings><VideoConfig></Settings>");
    EXPECT_EQ(set_game_settings_at(file, GameSettings{}).error().rfind("XML parse error: ", 0), 0u);
    EXPECT_EQ(read_file(file), "<Settings><VideoConfig></Settings>");

    // Bytes that are not UTF-8 fail at the read step, for both set and get.
    write_file(file, "<Settings>\xFF</Settings>");
    EXPECT_EQ(set_game_settings_at(file, GameSettings{}).error(),
              "Failed to read UserSettings.xml: stream did not contain valid UTF-8");
    EXPECT_EQ(get_game_settings_at(file).error(), "Failed to read UserSettings.xml: stream did not contain valid UTF-8");
    fs::remove(file);
    // A directory at the file's path fails at the read step; only the message prefix is fixed.
    fs::create_directory(file);
    EXPECT_EQ(get_game_settings_at(file).error().rfind("Failed to read UserSettings.xml: ", 0), 0u);
    fs::remove(file);

    // A good write replaces the file whole, keeps its mode, leaves nothing beside it.
    write_file(file, original);
    fs::permissions(file, fs::perms(0640));
    // A good write keeps the 0640 mode set above, and the directory afterwards holds only the
    // target file, so no temporary or backup file is left beside it.
    ASSERT_TRUE(set_game_settings_at(file, fixture_settings()).ok());
    EXPECT_EQ(mode_of(file), "0640");
    EXPECT_EQ(read_game_settings(read_file(file)), fixture_settings());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A link to the file stays a link.
    fs::create_symlink(file, dir / "link.xml");
    GameSettings s = fixture_settings();
    s.rain = false;
    // Writing through the link changes the file it points to, and the link itself is not replaced
    // by a regular file.
    ASSERT_TRUE(set_game_settings_at(dir / "link.xml", s).ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link.xml"));
    EXPECT_FALSE(read_game_settings(read_file(file)).rain);
}

TEST(GameSettings, OversizedOrEndlessFilesAreRefusedBeforeTheyAreRead) {
    TempDir dir;
    const fs::path file = dir / "UserSettings.xml";
    write_file(file, "");
    // A 3 GiB length made by resize_file, well past the 16 MiB limit, shows the size check happens
    // before any read.
    fs::resize_file(file, uint64_t{3} << 30);  // sparse: costs no disk
    const fs::path fifo = dir / "fifo.xml";
    // A FIFO with no writer would block an open for reading, so refusing it as not a regular file
    // shows no read is attempted.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string error;
    };
    // Both commands must give the same message for the same path.
    const Case cases[] = {
        {file, "Failed to read UserSettings.xml: file is larger than 16 MiB"},
        {fifo, "Failed to read UserSettings.xml: not a regular file"},  // no writer: not waited on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get_game_settings_at(c.path).error(), c.error);
        EXPECT_EQ(set_game_settings_at(c.path, fixture_settings()).error(), c.error);
    }
    // The refused set left the oversized file at its full length.
    EXPECT_EQ(fs::file_size(file), uint64_t{3} << 30);
}

TEST(GameSettings, ExcerptOfTheVideoSection) {
    // The excerpt runs from the VideoConfig open tag up to, but not including, its close tag.
    EXPECT_EQ(video_config_excerpt("<a><VideoConfig><x>1</x></VideoConfig></a>").value(), "<VideoConfig><x>1</x>");
    // A self-closing VideoConfig does not count as a section.
    EXPECT_EQ(video_config_excerpt("<VideoConfig/>").error(), "VideoConfig section not found in XML");
    EXPECT_EQ(video_config_excerpt("<VideoConfig>short").value(), "<VideoConfig>short");
    // With no close tag the excerpt stops at 500 bytes: here 13 tag bytes plus 600 letters are cut
    // to 500.
    std::string open = "<VideoConfig>" + std::string(600, 'a');
    EXPECT_EQ(video_config_excerpt(open).value(), open.substr(0, 500));
    // With a close tag the cap is 1000 bytes: 2027 bytes are cut to the first 1000.
    std::string longer = "<VideoConfig>" + std::string(2000, 'b') + "</VideoConfig>";
    EXPECT_EQ(video_config_excerpt(longer).value(), longer.substr(0, 1000));
    // A cut inside a two-byte character ends before it.
    std::string wide = "<VideoConfig>" + std::string(986, 'c') + "é</VideoConfig>";
    // The 13 tag bytes plus 986 letters fill bytes 0–998, so the two-byte é takes bytes 999 and
    // 1000, and the 1000-byte cut splits it.
    ASSERT_EQ(wide.substr(0, 1000).size(), 1000u);
    // The excerpt drops the half character and stops at 999 bytes instead.
    EXPECT_EQ(video_config_excerpt(wide).value(), wide.substr(0, 999));
}
