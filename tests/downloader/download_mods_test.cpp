#include "downloader/download_mods.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>

#include "common/digest.hpp"
#include "downloader/listed_fetch.hpp"
#include "kit/cdn_fixture.hpp"
#include "kit/http_server.hpp"
#include "kit/mod_fixture.hpp"
#include "kit/ports.hpp"
#include "kit/progress_event.hpp"
#include "kit/recording_app.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServerId = "Server-One";

std::vector<json> of_status(const std::vector<json>& events, const std::string& status) {
    std::vector<json> out;
    for (auto& e : events)
        if (e["status"] == status) out.push_back(e);
    return out;
}

std::vector<ListedMod> numbered_mods(std::size_t n, std::size_t size = 1000) {
    std::vector<ListedMod> mods;
    for (std::size_t i = 0; i < n; ++i)
        mods.push_back({"mod" + std::to_string(i) + ".asi", sample_content(size + i * 37, 900 + i)});
    return mods;
}

struct ModServer {
    HttpServer server;
    std::string base() const { return server.base_url() + "/mods"; }
    void offer(const std::vector<ListedMod>& mods) {
        server.route("/mods/index.json", answer(200, mod_index_json(mods)));
        serve_files(server, "/mods", mods);
    }
    std::size_t mod_requests() const {
        std::size_t n = 0;
        for (auto& r : server.requests()) n += r.target.rfind("/mods/", 0) == 0 && r.target != "/mods/index.json";
        return n;
    }
};

}  // namespace

TEST(DownloadMods, ServerFolderIsTheLowerHexMd5OfTheIdAsGiven) {
    EXPECT_EQ(server_folder_name("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(server_folder_name(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_NE(server_folder_name("abc"), server_folder_name("ABC"));
    EXPECT_NE(server_folder_name("abc"), server_folder_name(" abc"));
}

TEST(DownloadMods, InstallsEveryListedModAndThenFindsNothingToDo) {
    ModServer srv;
    auto mods = numbered_mods(23);
    mods.push_back({"scripts/deep/extra.asi", "deep content"});
    mods.push_back({"upper.dll", "checksum in upper case"});
    mods.back().listed = hex_digest(mods.back().content, DigestKind::sha1);
    std::transform(mods.back().listed->begin(), mods.back().listed->end(), mods.back().listed->begin(), ::toupper);
    mods.back().name = "with blank \xC3\xA9.dll";  // sent percent-encoded, as a URL must carry it
    srv.offer(mods);
    srv.server.route("/mods/with%20blank%20%C3%A9.dll", answer(200, mods.back().content));
    TempDir tmp;
    const fs::path game = tmp / "game";
    const fs::path folder = game / "MODS" / server_folder_name(kServerId);

    RecordingApp app;
    auto st = download_mods(app, srv.base() + "///", kServerId, game.string());
    ASSERT_TRUE(st.ok()) << st.error();

    std::set<std::string> want;
    uint64_t bytes = 0;
    for (auto& m : mods) {
        want.insert(m.name);
        bytes += m.content.size();
        EXPECT_EQ(read_file(folder / m.name), m.content) << m.name;
    }
    EXPECT_EQ(file_tree(folder), want);  // no temporary file left
    EXPECT_EQ(srv.server.request_count("/mods/index.json"), 1u);
    EXPECT_EQ(srv.mod_requests(), mods.size());
    for (auto& m : mods)
        EXPECT_EQ(srv.server.request_count("/mods/" + url_path_text(m.name)), 1u) << m.name;

    const auto events = app.payloads("download-progress");
    const uint32_t n = 25;
    ASSERT_GE(events.size(), 6u);
    const std::vector<json> verifying = {progress_event("verifying", "Verifying mods...", 0, n),
                                         progress_event("verifying", "Verifying mods... 10/25", 10, n),
                                         progress_event("verifying", "Verifying mods... 20/25", 20, n),
                                         progress_event("verifying", "Verifying mods... 25/25", 25, n)};
    EXPECT_EQ(std::vector<json>(events.begin(), events.begin() + 4), verifying);
    const auto downloading = of_status(events, "downloading");
    ASSERT_FALSE(downloading.empty());  // the reporter sends its last counts when it stops
    EXPECT_EQ(events.size(), 4 + downloading.size() + 1);
    uint64_t last_bytes = 0;
    for (auto& e : downloading) {
        EXPECT_EQ(e["file_name"], "[MODS] " + std::to_string(e["current_file"].get<uint32_t>()) + "/25");
        EXPECT_EQ(e["total_files"], 25);
        EXPECT_GE(e["downloaded_bytes"].get<uint64_t>(), last_bytes);
        EXPECT_LE(e["downloaded_bytes"].get<uint64_t>(), e["total_bytes"].get<uint64_t>());
        last_bytes = e["downloaded_bytes"].get<uint64_t>();
    }
    EXPECT_EQ(downloading.back()["current_file"], 25);
    EXPECT_EQ(downloading.back()["downloaded_bytes"], bytes);
    EXPECT_EQ(downloading.back()["total_bytes"], bytes);
    EXPECT_EQ(events.back(), progress_event("completed", "Mods downloaded", 25, 25, bytes, bytes));

    // Everything present and equal: the checks only, ending on 25/25.
    RecordingApp again;
    ASSERT_TRUE(download_mods(again, srv.base(), kServerId, game.string()).ok());
    EXPECT_EQ(again.payloads("download-progress"), verifying);
    EXPECT_EQ(srv.mod_requests(), mods.size());
}

TEST(DownloadMods, EndsQuietlyOnA404ListOrAnEmptyOneAndNamesEachListFailure) {
    HttpServer server;
    Reply cut = answer(200, mod_index_json(numbered_mods(3)));
    cut.cut_after = 10;
    server.route("/cut/index.json", cut);
    server.route("/empty/index.json", answer(200, "{}"));
    server.route("/null/index.json", answer(200, R"({"entries":null})"));
    server.route("/none/index.json", answer(200, R"({"built_at":"x","entries":[]})"));
    server.route("/html/index.json", answer(500, "<html>down</html>"));
    server.route("/built/index.json", answer(200, R"({"built_at":5,"entries":[]})"));
    server.route("/dup/index.json", answer(200, R"({"entries":[{"name":"a","Name":"b","checksum":"00"}]})"));
    const std::string base = server.base_url();
    TempDir tmp;
    const fs::path game = tmp / "game";

    struct Case {
        std::string base;
        std::string error;  // prefix; empty: success
    };
    const Case cases[] = {
        {base + "/missing", ""},  // 404
        {base + "/empty", ""},
        {base + "/null", ""},
        {base + "/none", ""},
        {"http://127.0.0.1:" + std::to_string(closed_port()), "Failed to fetch index.json: "},
        {base + "/html", "Failed to parse index.json: parse error"},
        {base + "/built", "Failed to parse index.json: invalid type: integer `5`, expected a string"},
        {base + "/dup", "Failed to parse index.json: duplicate field `name`"},
        {base + "/cut", "Failed to parse index.json: "},
    };
    for (const auto& c : cases) {
        RecordingApp app;
        auto st = download_mods(app, c.base, kServerId, game.string());
        if (c.error.empty()) {
            EXPECT_TRUE(st.ok()) << c.base << ": " << st.error();
        } else {
            ASSERT_FALSE(st.ok()) << c.base;
            EXPECT_EQ(st.error().rfind(c.error, 0), 0u) << st.error();
            if (c.error.back() == ' ') {
                EXPECT_GT(st.error().size(), c.error.size()) << st.error();
            }
        }
        EXPECT_TRUE(app.events().empty()) << c.base;
        EXPECT_FALSE(fs::exists(game)) << c.base << ": something was written";
    }
}

// Each failure fails only its mod, with its own text, in list order; no
// failure leaves a file under a final name, and an old file that a bad body
// would have replaced stays as it was.
TEST(DownloadMods, EachFaultFailsOnlyItsModAndTheNextCallFetchesOnlyThose) {
    ModServer srv;
    std::vector<ListedMod> mods = {
        {"good.asi", "good content", {}, false},
        {"gone.asi", "never served", {}, false},
        {"broken.asi", "server error", {}, false},
        {"wrong.asi", "the listed content", {}, false},
        {"cut.asi", std::string(20000, 'c'), {}, false},
        {"/etc/abs.asi", "absolute", {}, false},
        {"sub/../../up.asi", "leaves", {}, false},
        {"", "no name", {}, false},
        {"unchecked.asi", "no checksum", {}, true},
        {"kept.asi", "no checksum but present", {}, true},
        {"slow.asi", std::string(300000, 's'), {}, false},
    };
    srv.server.route("/mods/index.json", answer(200, mod_index_json(mods)));
    srv.server.route("/mods/good.asi", answer(200, "good content"));
    srv.server.route("/mods/unchecked.asi", answer(200, "no checksum"));
    srv.server.route("/mods/broken.asi", answer(500, "server error"));
    srv.server.route("/mods/wrong.asi", answer(200, "some other content"));
    Reply cut = answer(200, std::string(20000, 'c'));
    cut.cut_after = 5000;
    srv.server.route("/mods/cut.asi", cut);
    Reply slow = answer(200, std::string(300000, 's'));
    slow.stall_body = 300ms;
    srv.server.route("/mods/slow.asi", slow);

    TempDir tmp;
    const fs::path game = tmp / "game";
    const fs::path folder = game / "MODS" / server_folder_name(kServerId);
    write_file(folder / "wrong.asi", "old content");
    write_file(folder / "cut.asi", "old cut content");
    write_file(folder / "kept.asi", "whatever is there");
    write_file(game / ".data" / server_folder_name(kServerId) / "cache", "stays: a mod failed");

    RecordingApp app;
    auto st = download_mods(app, srv.base(), kServerId, game.string());
    ASSERT_FALSE(st.ok());
    const std::string wrong_sha = hex_digest("the listed content", DigestKind::sha1);
    const std::string got_sha = hex_digest("some other content", DigestKind::sha1);
    const std::vector<std::string> parts = {
        "mod gone.asi: HTTP 404 Not Found",
        "mod broken.asi: HTTP 500 Internal Server Error",
        "mod wrong.asi: checksum mismatch (listed " + wrong_sha + ", received " + got_sha + ")",
        "mod cut.asi read: ",
        "mod /etc/abs.asi: refused: absolute path",
        "mod sub/../../up.asi: refused: name leaves its folder through '..'",
        "mod : refused: empty name",
    };
    std::size_t at = 0;
    for (const auto& p : parts) {
        const auto found = st.error().find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\nin: " << st.error();
        at = found + p.size();
    }
    EXPECT_EQ(std::count(st.error().begin(), st.error().end(), ';'), 6) << st.error();

    EXPECT_EQ(read_file(folder / "good.asi"), "good content");
    EXPECT_EQ(read_file(folder / "slow.asi"), std::string(300000, 's'));
    EXPECT_EQ(read_file(folder / "wrong.asi"), "old content");
    EXPECT_EQ(read_file(folder / "cut.asi"), "old cut content");
    EXPECT_EQ(read_file(folder / "kept.asi"), "whatever is there");
    EXPECT_EQ(file_tree(folder), (std::set<std::string>{"cut.asi", "good.asi", "kept.asi", "slow.asi", "unchecked.asi", "wrong.asi"}));
    EXPECT_FALSE(fs::exists("/etc/abs.asi"));
    EXPECT_FALSE(fs::exists(game / "MODS" / "up.asi"));
    EXPECT_TRUE(fs::exists(game / ".data" / server_folder_name(kServerId) / "cache"));
    EXPECT_TRUE(of_status(app.payloads("download-progress"), "completed").empty());
    EXPECT_EQ(srv.server.request_count("/mods/kept.asi"), 0u);
    EXPECT_EQ(read_file(folder / "unchecked.asi"), "no checksum");
    EXPECT_EQ(srv.server.request_count("/mods/unchecked.asi"), 1u);

    // The server mended (and the refused entries dropped): only what failed is fetched.
    std::vector<ListedMod> fixed;
    for (auto& m : mods)
        if (m.name == "good.asi" || m.name == "gone.asi" || m.name == "broken.asi" || m.name == "wrong.asi" ||
            m.name == "cut.asi" || m.name == "slow.asi" || m.name == "kept.asi")
            fixed.push_back(m);
    srv.offer(fixed);
    const auto before = srv.server.requests().size();
    RecordingApp app2;
    auto st2 = download_mods(app2, srv.base(), kServerId, game.string());
    ASSERT_TRUE(st2.ok()) << st2.error();
    std::multiset<std::string> fetched;
    auto all = srv.server.requests();
    for (auto i = before; i < all.size(); ++i) fetched.insert(all[i].target);
    EXPECT_EQ(fetched, (std::multiset<std::string>{"/mods/index.json", "/mods/gone.asi", "/mods/broken.asi",
                                                   "/mods/wrong.asi", "/mods/cut.asi"}));
    EXPECT_EQ(read_file(folder / "wrong.asi"), "the listed content");
    EXPECT_EQ(read_file(folder / "cut.asi"), std::string(20000, 'c'));
    EXPECT_EQ(read_file(folder / "kept.asi"), "whatever is there");
    // An existing file was replaced and nothing failed: the server's cache folder goes.
    EXPECT_FALSE(fs::exists(game / ".data" / server_folder_name(kServerId)));
    EXPECT_EQ(app2.payloads("download-progress").back()["file_name"], "Mods downloaded");
}

TEST(DownloadMods, CacheFolderStaysWhenOnlyMissingFilesWereFetched) {
    ModServer srv;
    srv.offer(numbered_mods(3));
    TempDir tmp;
    const fs::path game = tmp / "game";
    const fs::path cache = game / ".data" / server_folder_name(kServerId) / "x";
    write_file(cache, "keep");
    RecordingApp app;
    ASSERT_TRUE(download_mods(app, srv.base(), kServerId, game.string()).ok());
    EXPECT_EQ(read_file(cache), "keep");
}

// A request goes out only once its permit is held: with every answer held
// back, exactly 16 requests reach the server, and the rest follow as
// answers complete. At no time are more than 16 connections open.
TEST(DownloadMods, AtMostSixteenRequestsAndBodiesAtOnce) {
    ModServer srv;
    auto mods = numbered_mods(40, 20000);
    srv.offer(mods);
    auto gate = std::make_shared<Gate>();
    for (auto& m : mods) {
        Reply r = answer(200, m.content);
        r.gate = gate;
        r.stall_body = 20ms;  // bodies that take a while once the gate opens
        srv.server.route("/mods/" + m.name, r);
    }
    TempDir tmp;
    const fs::path game = tmp / "game";
    RecordingApp app;
    auto run = std::async(std::launch::async, [&] { return download_mods(app, srv.base(), kServerId, game.string()); });

    EXPECT_TRUE(gate->wait_for_waiting(16, 30s));
    EXPECT_FALSE(gate->wait_for_waiting(17, 300ms)) << "a request went out without a permit";
    EXPECT_EQ(srv.mod_requests(), 16u);
    gate->open();
    auto st = run.get();
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(gate->peak_waiting(), 16u);
    EXPECT_LE(srv.server.peak_in_flight(), 16u);
    EXPECT_LE(srv.server.peak_connections(), 16u);
    EXPECT_EQ(file_tree(game / "MODS" / server_folder_name(kServerId)).size(), 40u);
}

// Links inside the server folder that lead out of it are never written
// through; a mod whose final name is a link replaces the link only.
TEST(DownloadMods, NeverWritesThroughALinkLeadingOutOfTheServerFolder) {
    ModServer srv;
    std::vector<ListedMod> mods = {{"out/evil.dll", "evil"}, {"linked.dll", "new linked"}, {"fine/ok.dll", "ok"}};
    srv.offer(mods);
    TempDir tmp;
    const fs::path game = tmp / "game";
    const fs::path sentinel = tmp / "sentinel";
    write_file(sentinel / "keep.txt", "outside");
    const fs::path folder = game / "MODS" / server_folder_name(kServerId);
    fs::create_directories(folder);
    fs::create_directory_symlink(sentinel, folder / "out");
    fs::create_symlink(sentinel / "keep.txt", folder / "linked.dll");

    RecordingApp app;
    auto st = download_mods(app, srv.base(), kServerId, game.string());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "mod out/evil.dll: refused: its folder leads outside through a link");
    EXPECT_EQ(srv.server.request_count("/mods/out/evil.dll"), 0u);
    EXPECT_EQ(file_tree(sentinel), (std::set<std::string>{"keep.txt"}));
    EXPECT_EQ(read_file(sentinel / "keep.txt"), "outside");
    EXPECT_FALSE(fs::is_symlink(folder / "linked.dll"));
    EXPECT_EQ(read_file(folder / "linked.dll"), "new linked");
    EXPECT_EQ(read_file(folder / "fine/ok.dll"), "ok");
}
