#include "downloader/download_modules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/digest.hpp"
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

namespace {

constexpr const char* kManifest = "/ruz/launcher-modules/modules.json";

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
}

}  // namespace

TEST(RuzEvuModules, ManifestIsAnObjectOfTextsWhoseLastRepeatWins) {
    auto ok = parse_module_manifest(R"({"b.dll":"02","a.dll":"01","b.dll":"03"} )");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"a.dll", "01"}, {"b.dll", "03"}}));
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"(["a.dll"])", "invalid type: sequence, expected a map"},
        {R"({"a.dll":null})", "invalid type: null, expected a string"},
        {R"({"a.dll":5})", "invalid type: integer `5`, expected a string"},
        {R"({"a.dll":"01"} [])", "parse error"},
        {"<html>", "parse error"},
    };
    for (const auto& c : cases) {
        auto r = parse_module_manifest(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.text << ": " << r.error();
    }
}

TEST(RuzEvuModules, ManifestFailuresFailTheCallBeforeAnyEvent) {
    HttpServer server;
    server.route("/array/launcher-modules/modules.json", answer(200, R"(["x"])"));
    server.route("/null/launcher-modules/modules.json", answer(200, R"({"x":null})"));
    server.route("/down/launcher-modules/modules.json", answer(503, "{}"));
    server.route("/empty/launcher-modules/modules.json", answer(200, "{}"));
    Reply cut = answer(200, R"({"a.dll":"0123456789"})");
    cut.cut_after = 4;
    server.route("/cut/launcher-modules/modules.json", cut);
    const std::string base = server.base_url();
    TempDir game;

    struct Case {
        std::string base;
        std::string error;  // exact unless it ends in ": "; empty: success
    };
    const Case cases[] = {
        {base + "/empty", ""},
        {base + "/missing", "modules.json returned HTTP 404 Not Found"},
        {base + "/down", "modules.json returned HTTP 503 Service Unavailable"},
        {base + "/array", "Failed to parse modules.json: invalid type: sequence, expected a map"},
        {base + "/null", "Failed to parse modules.json: invalid type: null, expected a string"},
        {"http://127.0.0.1:" + std::to_string(closed_port()), "Failed to fetch modules.json: "},
    };
    for (const auto& c : cases) {
        RecordingApp app;
        auto st = download_ruzevu_modules(app, game.path().string(), c.base);
        if (c.error.empty()) {
            EXPECT_TRUE(st.ok()) << c.base << ": " << st.error();
        } else if (c.error.back() == ' ') {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().rfind(c.error, 0), 0u) << st.error();
            EXPECT_GT(st.error().size(), c.error.size());
        } else {
            ASSERT_FALSE(st.ok()) << c.base;
            EXPECT_EQ(st.error(), c.error);
        }
        EXPECT_TRUE(app.events().empty()) << c.base;
    }
    RecordingApp app;
    auto st = download_ruzevu_modules(app, game.path().string(), base + "/cut");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().find("modules.json"), std::string::npos) << "the transport's text alone: " << st.error();
    EXPECT_TRUE(file_tree(game.path()).empty());
}

TEST(RuzEvuModules, InstallsInTheGameFolderChecksEveryModuleAndReportsUpToDate) {
    HttpServer server;
    std::vector<ListedMod> modules = {{"dinput8.dll", "loader"}, {"scripts/a.asi", "script a"},
                                      {"nfsw.ini", std::string(70000, 'i')}};
    server.route(kManifest, answer(200, module_manifest_json(modules)));
    serve_files(server, "/ruz/launcher-modules", modules);
    TempDir game;
    fs::create_directories(game / "scripts");  // module folders are never created
    write_file(game / "nfsw.ini", "an older version");

    RecordingApp app;
    auto st = download_ruzevu_modules(app, game.path().string(), server.base_url() + "/ruz//");
    ASSERT_TRUE(st.ok()) << st.error();
    for (auto& m : modules) EXPECT_EQ(read_file(game / m.name), m.content) << m.name;
    EXPECT_EQ(file_tree(game.path()), (std::set<std::string>{"dinput8.dll", "nfsw.ini", "scripts/a.asi"}));

    auto events = app.payloads("download-progress");
    ASSERT_GE(events.size(), 6u);
    // The map's order: names sorted.
    EXPECT_EQ(std::vector<json>(events.begin(), events.begin() + 4),
              (std::vector<json>{progress_event("verifying", "Checking RuzEvu modules...", 0, 3),
                                 progress_event("verifying", "Checking RuzEvu modules... 1/3", 1, 3),
                                 progress_event("verifying", "Checking RuzEvu modules... 2/3", 2, 3),
                                 progress_event("verifying", "Checking RuzEvu modules... 3/3", 3, 3)}));
    uint64_t bytes = 0;
    for (auto& m : modules) bytes += m.content.size();
    for (std::size_t i = 4; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["status"], "downloading");
        EXPECT_EQ(events[i]["file_name"], "[RuzEvu] " + std::to_string(events[i]["current_file"].get<int>()) + "/3");
    }
    EXPECT_EQ(events[events.size() - 2]["downloaded_bytes"], bytes);
    EXPECT_EQ(events.back(), progress_event("completed", "RuzEvu modules installed", 3, 3, bytes, bytes));

    RecordingApp again;
    ASSERT_TRUE(download_ruzevu_modules(again, game.path().string(), server.base_url() + "/ruz").ok());
    auto second = again.payloads("download-progress");
    ASSERT_EQ(second.size(), 5u);
    EXPECT_EQ(second.back(), progress_event("completed", "RuzEvu modules up to date", 3, 3));
    EXPECT_EQ(server.request_count("/ruz/launcher-modules/dinput8.dll"), 1u);
}

TEST(RuzEvuModules, FaultsFailTheirModuleAndLeaveTheOldFile) {
    HttpServer server;
    std::vector<ListedMod> modules = {
        {"a-good.dll", "good"},
        {"b-wrong.dll", "listed"},
        {"c-missing-folder/x.asi", "no folder"},
        {"d-error.dll", "error"},
        {"e-upper.dll", "upper digest"},
        {"/abs.dll", "abs"},
        {"../up.dll", "up"},
    };
    modules[4].listed = upper(hex_digest("upper digest", DigestKind::sha256));
    server.route(kManifest, answer(200, module_manifest_json(modules)));
    serve_files(server, "/ruz/launcher-modules", modules);
    server.route("/ruz/launcher-modules/b-wrong.dll", answer(200, "tampered"));
    server.route("/ruz/launcher-modules/d-error.dll", answer(500, "error"));
    TempDir tmp;
    const fs::path game = tmp / "game";
    write_file(game / "b-wrong.dll", "previous");

    RecordingApp app;
    auto st = download_ruzevu_modules(app, game.string(), server.base_url() + "/ruz");
    ASSERT_FALSE(st.ok());
    const std::string listed = hex_digest("listed", DigestKind::sha256);
    const std::string got = hex_digest("tampered", DigestKind::sha256);
    EXPECT_EQ(st.error(),
              "../up.dll: refused: name leaves its folder through '..'; /abs.dll: refused: absolute path; "
              "b-wrong.dll: checksum mismatch (listed " + listed + ", received " + got + "); "
              "write c-missing-folder/x.asi: No such file or directory; "
              "d-error.dll: HTTP 500 Internal Server Error");
    EXPECT_EQ(read_file(game / "b-wrong.dll"), "previous");
    EXPECT_EQ(read_file(game / "a-good.dll"), "good");
    // A digest in upper case matches the body, so the module is installed
    // (and, never equal to the file's digest text, fetched on every call).
    EXPECT_EQ(read_file(game / "e-upper.dll"), "upper digest");
    EXPECT_EQ(file_tree(game), (std::set<std::string>{"a-good.dll", "b-wrong.dll", "e-upper.dll"}));
    EXPECT_FALSE(fs::exists(tmp / "up.dll"));
    const auto events = app.payloads("download-progress");
    EXPECT_NE(events.back()["status"], "completed");

    RecordingApp again;
    (void)download_ruzevu_modules(again, game.string(), server.base_url() + "/ruz");
    EXPECT_EQ(server.request_count("/ruz/launcher-modules/a-good.dll"), 1u);
    EXPECT_EQ(server.request_count("/ruz/launcher-modules/e-upper.dll"), 2u);
}
