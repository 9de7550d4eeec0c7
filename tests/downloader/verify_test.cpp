/*
 * Exercises checksum verification of an installed game folder: splitting and parsing the checksum
 * list, comparing each listed file's SHA-1 on disk, and the "verify-progress" events sent to the
 * app. It also covers transport and size failures and a verify, repair, verify round trip. Each
 * test serves the list from a local `HttpServer` at "unpacked/checksums.dat" below the base URL,
 * runs `verify_game_files` on a temporary folder and reads the events back from a `RecordingApp`.
 * The result is the bad paths in list order, or an error whose text the tests match.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "common/digest.hpp"
#include "downloader/download_limits.hpp"
#include "downloader/verify_repair.hpp"
#include "kit/cdn_fixture.hpp"
#include "kit/http_server.hpp"
#include "kit/recording_app.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Lets the list carry a lower-case digest, which must still match the file.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Builds one progress payload with its keys in the order the app receives them; `ordered_json`
// keeps that order.
json verify_event(const char* status, const std::string& file, uint32_t index, uint32_t total, uint32_t corrupted) {
    return json{{"status", status},
                {"current_file", file},
                {"current_index", index},
                {"total_files", total},
                {"corrupted_count", corrupted}};
}

}  // namespace

TEST(VerifyChecksumList, SplitsLines) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // Lines end at "\n", with one "\r" before it dropped. A final newline adds no empty line, but
    // "\n" alone is one empty line, and a lone "\r" inside a line stays.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\n\nb", {"a", "", "", "b"}},
        {"\n", {""}},
        {"a\rb\n", {"a\rb"}},
    };
    for (const auto& c : cases) {
        auto got = checksum_lines(c.text);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines) << c.text;
        // `checksum_line_count` must agree with the split on every case.
        EXPECT_EQ(checksum_line_count(c.text), c.lines.size()) << c.text;
    }
}

TEST(VerifyChecksumList, ParsesEntries) {
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, std::string>> entry;
    };
    // The first field is the digest, kept as written, and the second is the path. Further fields
    // are dropped, so a path cannot hold a blank. Backslashes become slashes and leading slashes
    // are stripped. Fewer than two fields, or a ".." path component anywhere, gives nullopt, while
    // a name merely starting with ".." is kept.
    const Case cases[] = {
        {"ABC Data/x.bin", {{"ABC", "Data/x.bin"}}},
        {"  abc\t\tData/x.bin  extra fields  ", {{"abc", "Data/x.bin"}}},
        {"abc \\Data\\Cars\\x.bin", {{"abc", "Data/Cars/x.bin"}}},
        {"abc /\\//mixed/lead", {{"abc", "mixed/lead"}}},
        {"abc with blank.bin", {{"abc", "with"}}},
        {"abc\xE3\x80\x80wide\xC2\xA0space", {{"abc", "wide"}}},  // U+3000 and U+00A0 separate fields
        {"onlyadigest", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc ../outside.bin", std::nullopt},
        {"abc Data/../../outside.bin", std::nullopt},
        {"abc \\..\\outside.bin", std::nullopt},
        {"abc Data/..hidden", {{"abc", "Data/..hidden"}}},
    };
    for (const auto& c : cases) {
        auto e = parse_checksum_line(c.line);
        ASSERT_EQ(e.has_value(), c.entry.has_value()) << c.line;
        if (e) {
            EXPECT_EQ(e->digest, c.entry->first) << c.line;
            EXPECT_EQ(e->path, c.entry->second) << c.line;
        }
    }
}

TEST(VerifyGameFiles, ReportsEveryBadFileInListOrder) {
    TempDir tmp;
    const fs::path game = tmp / "game";
    write_file(game / "good.bin", "good");
    write_file(game / "Data/lower.bin", "lower-case digest");
    write_file(game / "Data/Cars/back.bin", "back-slashes");
    write_file(game / "changed.bin", "not what was listed");
    // A directory, a dangling link and a link to a real file stand under listed names. The first
    // two count as bad, while the link is followed and its target's content matches.
    fs::create_directories(game / "folder.bin");
    fs::create_symlink(game / "nowhere", game / "dangling.bin");
    write_file(game / "linked_target", "via link");
    fs::create_symlink(game / "linked_target", game / "link.bin");

    // Twelve lines, of which three are skipped: a blank, a single field, and a path that climbs
    // out of the folder.
    std::string list;
    list += sha1_hex("good") + " good.bin\r\n";
    list += lower(sha1_hex("lower-case digest")) + " /Data/lower.bin\n";
    list += "\n";                                            // blank: counted, skipped
    list += sha1_hex("x") + "\n";                            // one field: skipped
    list += sha1_hex("back-slashes") + " \\Data\\Cars\\back.bin\n";
    list += sha1_hex("listed") + " changed.bin\n";
    list += sha1_hex("x") + " missing.bin\n";
    list += sha1_hex("x") + " ../escape.bin\n";            // refused like a short line
    list += sha1_hex("x") + " folder.bin\n";
    list += sha1_hex("x") + " dangling.bin\n";
    list += sha1_hex("via link") + " link.bin\n";
    list += sha1_hex("x") + " missing.bin\n";              // listed twice: reported twice

    HttpServer server;
    server.route("/cdn/unpacked/checksums.dat", answer(200, list));
    RecordingApp app;
    // The base URL ends in "//", yet the list is requested at "/cdn/unpacked/checksums.dat"
    // exactly once.
    auto r = verify_game_files(app, server.base_url() + "/cdn//", game.string());
    ASSERT_TRUE(r.ok()) << r.error();
    // Bad files come in list order, with the duplicate reported twice. `good.bin`, the lower-case
    // digest, the back-slashed path and the link all pass.
    const std::vector<std::string> bad = {"changed.bin", "missing.bin", "folder.bin", "dangling.bin", "missing.bin"};
    EXPECT_EQ(*r, bad);
    EXPECT_EQ(server.request_count("/cdn/unpacked/checksums.dat"), 1u);

    // `total_files` counts every line of the list, skipped ones included, while `current_index`
    // advances only for parsed entries and reaches 9.
    const uint32_t total = 12;  // every line
    // Each scanning event is sent before its file is checked, so `corrupted_count` shows the bad
    // files found so far: changed.bin at index 4 still reads 0 and missing.bin at 5 reads 1. The
    // first event has zero totals, and the last is "completed" with the final count 5.
    const std::vector<json> want = {
        verify_event("scanning", "Verifying...", 0, 0, 0),
        verify_event("scanning", "[Game] good.bin", 1, total, 0),
        verify_event("scanning", "[Game] Data/lower.bin", 2, total, 0),
        verify_event("scanning", "[Game] Data/Cars/back.bin", 3, total, 0),
        verify_event("scanning", "[Game] changed.bin", 4, total, 0),
        verify_event("scanning", "[Game] missing.bin", 5, total, 1),
        verify_event("scanning", "[Game] folder.bin", 6, total, 2),
        verify_event("scanning", "[Game] dangling.bin", 7, total, 3),
        verify_event("scanning", "[Game] link.bin", 8, total, 4),
        verify_event("scanning", "[Game] missing.bin", 9, total, 4),
        verify_event("completed", "", 0, 0, 5),
    };
    EXPECT_EQ(app.payloads("verify-progress"), want);
    // Verification alone emits no download progress.
    EXPECT_TRUE(app.payloads("download-progress").empty());
    // The refused entry leaves nothing created above the game folder.
    EXPECT_FALSE(fs::exists(tmp / "escape.bin"));
}

TEST(VerifyGameFiles, AFolderThatDoesNotExistIsAllBad) {
    HttpServer server;
    server.route("/unpacked/checksums.dat", answer(200, sha1_hex("a") + " a\n" + sha1_hex("b") + " sub/b\n"));
    TempDir tmp;
    RecordingApp app;
    // A game folder that does not exist is no error; every listed file is reported.
    auto r = verify_game_files(app, server.base_url(), (tmp / "none").string());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<std::string>{"a", "sub/b"}));
}

TEST(VerifyGameFiles, MissingOrEmptyListIsAnEmptyAnswer) {
    // A 404 and an empty body both mean an empty list: success with no bad files, and only the
    // opening and completed events.
    for (auto reply : {answer(404, "<html>not here</html>"), answer(200, "")}) {
        HttpServer server;
        server.route("/unpacked/checksums.dat", reply);
        TempDir game;
        RecordingApp app;
        auto r = verify_game_files(app, server.base_url(), game.path().string());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->empty());
        EXPECT_EQ(app.payloads("verify-progress"), (std::vector<json>{verify_event("scanning", "Verifying...", 0, 0, 0),
                                                                      verify_event("completed", "", 0, 0, 0)}));
    }
}

TEST(VerifyGameFiles, TransportErrors) {
    TempDir game;
    {
        auto server = std::make_unique<HttpServer>();
        const std::string url = server->base_url();
        server.reset();  // nothing listens any more
        RecordingApp app;
        auto r = verify_game_files(app, url, game.path().string());
        ASSERT_FALSE(r.ok());
        // `rfind(prefix, 0) == 0` tests that the error starts with the prefix; the rest of the
        // text comes from the transport.
        EXPECT_EQ(r.error().rfind("Failed to fetch checksums.dat for Game: ", 0), 0u) << r.error();
        EXPECT_EQ(app.payloads("verify-progress").size(), 1u);  // "Verifying..." only
    }
    {
        HttpServer server;
        Reply cut = answer(200, std::string(10000, 'a'));
        // The body stops after 100 of its 10000 bytes, so connecting works but reading fails,
        // giving the "Failed to read" prefix. No completed event follows.
        cut.cut_after = 100;
        server.route("/unpacked/checksums.dat", cut);
        RecordingApp app;
        auto r = verify_game_files(app, server.base_url(), game.path().string());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("Failed to read checksums.dat: ", 0), 0u) << r.error();
        EXPECT_EQ(app.payloads("verify-progress").size(), 1u);
    }
}

TEST(VerifyGameFiles, TheListIsBoundedInBytesAndLines) {
    const std::string too_long =
        "Failed to read checksums.dat: response body is larger than " + std::to_string(kMaxChecksumListBytes) + " bytes";
    const std::string too_many =
        "Failed to read checksums.dat: the list has more than " + std::to_string(kMaxChecksumListLines) + " lines";
    const std::string entry = sha1_hex("x") + " missing.bin\n";
    struct Case {
        const char* what;
        std::string list;
        std::optional<std::string> error;
    };
    // One newline past the byte bound is rejected. kMaxChecksumListLines newlines followed by
    // "tail" make one line more than allowed. One newline fewer, followed by an entry line, ends
    // at exactly the limit and passes.
    const Case cases[] = {
        {"one byte too long", std::string(kMaxChecksumListBytes + 1, '\n'), too_long},
        {"one line too many", std::string(kMaxChecksumListLines, '\n') + "tail", too_many},
        {"as many lines as allowed", std::string(kMaxChecksumListLines - 1, '\n') + entry, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpServer server;
        server.route("/unpacked/checksums.dat", answer(200, c.list));
        TempDir game;
        RecordingApp app;
        auto r = verify_game_files(app, server.base_url(), game.path().string());
        const auto events = app.payloads("verify-progress");
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
            // A rejected list ends after the opening event, with no completed event.
            EXPECT_EQ(events, (std::vector<json>{verify_event("scanning", "Verifying...", 0, 0, 0)}));
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, (std::vector<std::string>{"missing.bin"}));
            ASSERT_EQ(events.size(), 3u);
            // `total_files` equals the line limit, and the one parsed entry is index 1.
            EXPECT_EQ(events[1], verify_event("scanning", "[Game] missing.bin", 1, kMaxChecksumListLines, 0));
        }
    }
}

TEST(VerifyGameFiles, VerifyThenRepairRestoresTheTree) {
    const std::vector<UnpackedFile> tree = {{"nfsw.exe", sample_content(20000, 1), {}},
                                            {"Data/Cars/a.bin", sample_content(5000, 2), {}},
                                            {"Data/b.bin", "bee", {}}};
    CdnLayout layout;
    add_unpacked(layout, tree);
    HttpServer server;
    layout.serve(server);
    TempDir game;
    // The folder gets a correct nfsw.exe, a damaged a.bin and no b.bin, so verification must
    // report the last two in list order.
    write_file(game / "nfsw.exe", tree[0].content);
    write_file(game / "Data/Cars/a.bin", "damaged");

    RecordingApp app;
    auto bad = verify_game_files(app, server.base_url(), game.path().string());
    ASSERT_TRUE(bad.ok());
    ASSERT_EQ(*bad, (std::vector<std::string>{"Data/Cars/a.bin", "Data/b.bin"}));
    // Repair is given the reported paths. A second verification that finds nothing, and b.bin
    // holding "bee", show the files were fetched and written.
    ASSERT_TRUE(repair_game_files(app, server.base_url(), game.path().string(), *bad).ok());
    auto again = verify_game_files(app, server.base_url(), game.path().string());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(read_file(game / "Data/b.bin"), "bee");
}
