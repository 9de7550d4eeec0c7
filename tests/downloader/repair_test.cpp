/*
 * Tests repair_game_files and repair_package, which fetch each listed file from
 * "<base>/unpacked/<name>" into the game folder. With a local HttpServer and a RecordingApp, the
 * tests check the following. A body streams to disk under a temporary name and replaces the old
 * file only once complete. verify-progress events count written files. A final completion event
 * comes only when every file succeeds, and failures are joined into one error in list order.
 * Downloads run at most min(processors, 4) at once, or 4 when the count is unknown. Gate objects
 * hold responses mid-transfer so the tests can look at disk and concurrency while requests are
 * open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "downloader/cdn_client.hpp"
#include "downloader/verify_repair.hpp"
#include "kit/cdn_fixture.hpp"
#include "kit/http_server.hpp"
#include "kit/recording_app.hpp"
#include "kit/temp_dir.hpp"
#include "kit/wait_until.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The exact completion payload, parsed so the comparison is between JSON values.
const json kRepairComplete = json::parse(
    R"({"status":"completed","file_name":"Repair complete","current_file":0,"total_files":0,)"
    R"("downloaded_bytes":0,"total_bytes":0,"speed":0,"eta":0,"error":null})");

// Bytes in the files this process holds open below `dir` (a temporary file
// being written has no name, or a hidden one).
std::size_t bytes_in_open_files_below(const fs::path& dir) {
    std::size_t total = 0;
    const std::string prefix = dir.string() + "/";
    std::error_code ec;
    // Walks this process's descriptors under /proc/self/fd; a descriptor whose link cannot be
    // read, or whose target is outside dir, is skipped.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        const std::string target = fs::read_symlink(fd.path(), lec).string();
        if (lec || target.rfind(prefix, 0) != 0) continue;
        struct stat st;
        // stat on the /proc link reaches the open file itself, so a file with no name still has
        // its size counted; only regular files are summed.
        if (::stat(fd.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::size_t>(st.st_size);
    }
    return total;
}


}  // namespace

TEST(RepairGameFiles, EmptyListSendsOnlyTheCompletion) {
    HttpServer server;
    RecordingApp app;
    TempDir game;
    // No files means no requests at all, only the completion event.
    ASSERT_TRUE(repair_game_files(app, server.base_url(), game.path().string(), {}).ok());
    auto evs = app.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].name, "download-progress");
    EXPECT_EQ(evs[0].json(), kRepairComplete);
    EXPECT_TRUE(server.requests().empty());
}

TEST(RepairGameFiles, DownloadsEachFileIntoPlace) {
    HttpServer server;
    CdnLayout layout;
    add_unpacked(layout, {{"Data/Cars/Deep/car.bin", "new car", {}},
                          {"root.bin", "new root", {}}});
    // The layout's routes are served under /cdn; the route added next is matched against the
    // percent-encoded target.
    layout.serve(server, "/cdn");
    // The test server routes by the raw target, as sent.
    server.route("/cdn/unpacked/odd%23name%3F.bin", answer(200, "odd"));
    TempDir tmp;
    const fs::path game = tmp / "game";
    write_file(game / "root.bin", "an old and longer damaged root file");

    RecordingApp app;
    const std::vector<std::string> list = {"Data/Cars/Deep/car.bin", "/root.bin", "odd#name?.bin"};
    // The trailing "//" on the base and the leading slash of "/root.bin" are both collapsed, so
    // the request lands on /cdn/unpacked/root.bin, while # and ? in a name are percent-encoded.
    auto st = repair_game_files(app, server.base_url() + "/cdn//", game.string(), list);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read_file(game / "Data/Cars/Deep/car.bin"), "new car");  // parents made
    EXPECT_EQ(read_file(game / "root.bin"), "new root");                 // replaced whole
    EXPECT_EQ(read_file(game / "odd#name?.bin"), "odd");
    EXPECT_EQ(server.request_count("/cdn/unpacked/root.bin"), 1u);
    EXPECT_EQ(server.request_count("/cdn/unpacked/odd%23name%3F.bin"), 1u);  // the name is not a query

    auto verify = app.payloads("verify-progress");
    ASSERT_EQ(verify.size(), 3u);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < verify.size(); ++i) {
        EXPECT_EQ(verify[i]["status"], "repairing");
        // current_index rises by one per written file, in whatever order the downloads finish.
        EXPECT_EQ(verify[i]["current_index"], i + 1);  // counts written files, in completion order
        EXPECT_EQ(verify[i]["total_files"], 3);
        EXPECT_EQ(verify[i]["corrupted_count"], 0);
        names.push_back(verify[i]["current_file"]);
    }
    std::sort(names.begin(), names.end());
    // Events name each file as it was listed, with the leading slash of "/root.bin" kept.
    EXPECT_EQ(names, (std::vector<std::string>{"/root.bin", "Data/Cars/Deep/car.bin", "odd#name?.bin"}));
    auto evs = app.events();
    EXPECT_EQ(evs.back().name, "download-progress");
    EXPECT_EQ(evs.back().json(), kRepairComplete);
}

TEST(RepairGameFiles, ErrorsAreJoinedInListOrder) {
    HttpServer server;
    // The first listed file fails last.
    Reply slow = answer(503, "busy");
    slow.delay_headers = std::chrono::milliseconds(300);
    server.route("/unpacked/first.bin", slow);
    server.route("/unpacked/second.bin", answer(404, "no"));
    server.route("/unpacked/fine.bin", answer(200, "fine"));
    Reply cut = answer(200, std::string(5000, 'c'));
    cut.cut_after = 10;
    server.route("/unpacked/cut.bin", cut);
    server.route("/unpacked/blocked/x.bin", answer(200, "x"));
    server.route("/unpacked/folder", answer(200, "x"));

    TempDir game;
    write_file(game / "blocked", "a file where a folder should be");
    fs::create_directories(game / "folder");
    RecordingApp app;
    // The list mixes a server error, a missing file, a path outside the folder, one good file, a
    // body cut off after 10 bytes, a parent that is a file, and a target that is a folder.
    const std::vector<std::string> list = {"first.bin", "second.bin", "../escape.bin", "fine.bin",
                                           "cut.bin",   "blocked/x.bin", "folder"};
    auto st = repair_game_files(app, server.base_url(), game.path().string(), list);
    ASSERT_FALSE(st.ok());
    const std::string& e = st.error();
    const std::string head =
        "Repair errors: HTTP 503 Service Unavailable for first.bin; HTTP 404 Not Found for second.bin; "
        "Refused ../escape.bin: the path leaves the game folder; Read cut.bin: ";
    EXPECT_EQ(e.substr(0, head.size()), head) << e;
    EXPECT_NE(e.find("; Create dir for blocked/x.bin: "), std::string::npos) << e;
    EXPECT_NE(e.find("; Write folder: "), std::string::npos) << e;
    EXPECT_EQ(read_file(game / "fine.bin"), "fine");  // one failure stops no other file
    EXPECT_FALSE(fs::exists(game / "cut.bin"));
    EXPECT_FALSE(fs::exists(game.path().parent_path() / "escape.bin"));
    // The escaping path is refused before any request is sent.
    for (auto& r : server.requests()) EXPECT_EQ(r.target.find("escape"), std::string::npos) << r.target;
    // No completion event after a failure.
    for (auto& ev : app.events()) EXPECT_NE(ev.name, "download-progress");
    // Only fine.bin was written, so only one verify-progress event appears.
    EXPECT_EQ(app.payloads("verify-progress").size(), 1u);
}

TEST(RepairGameFiles, BodiesStreamToDiskAndOnlyAWholeOneTakesTheName) {
    HttpServer server;
    auto gate = std::make_shared<Gate>();
    const std::string body = sample_content(std::size_t{3} << 20, 7);
    // The 3 MiB body stops at 2 MiB until the gate opens.
    const std::size_t held_at = std::size_t{2} << 20;
    Reply held = answer(200, body);
    held.body_gate = gate;
    held.body_gate_at = held_at;
    server.route("/unpacked/Data/big.bin", held);
    Reply cut = answer(200, std::string(std::size_t{1} << 20, 'n'));
    cut.cut_after = 1000;
    server.route("/unpacked/Data/cut.bin", cut);
    TempDir game;
    write_file(game / "Data/big.bin", "old big");
    write_file(game / "Data/cut.bin", "old cut");

    RecordingApp app;
    auto run = std::async(std::launch::async, [&] {
        return repair_game_files(app, server.base_url(), game.path().string(), {"Data/big.bin", "Data/cut.bin"});
    });
    // Opening the gate on every exit lets the async repair finish, so run's destructor cannot hang
    // on a failed assertion.
    struct OpenOnExit {
        std::shared_ptr<Gate> gate;
        ~OpenOnExit() { gate->open(); }
    } release{gate};  // lets the repair end however the test does

    // Waits until the held transfer has reached the gate.
    ASSERT_TRUE(gate->wait_for_waiting(1, std::chrono::seconds(60)));
    // What has arrived is on disk already, in a file that has not the final
    // name, while the final name keeps the old file.
    EXPECT_TRUE(wait_until([&] { return bytes_in_open_files_below(game.path()) == held_at; }))
        << bytes_in_open_files_below(game.path()) << " bytes";
    EXPECT_EQ(read_file(game / "Data/big.bin"), "old big");
    gate->open();

    auto st = run.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("Repair errors: Read Data/cut.bin: ", 0), 0u) << st.error();
    EXPECT_EQ(read_file(game / "Data/big.bin"), body);
    // The cut body was never renamed into place, so the old file stays as it was.
    EXPECT_EQ(read_file(game / "Data/cut.bin"), "old cut");  // a body that broke off changes nothing
    // No temporary file is left behind, whether its download succeeded or failed.
    EXPECT_EQ(file_tree(game.path()), (std::set<std::string>{"Data/big.bin", "Data/cut.bin"}));
}

TEST(RepairGameFiles, ConnectionFailureNamesTheFile) {
    auto server = std::make_unique<HttpServer>();
    const std::string url = server->base_url();
    // Destroying the server closes its port, so the request fails to connect and the error uses
    // the Download prefix.
    server.reset();
    TempDir game;
    RecordingApp app;
    auto st = repair_game_files(app, url, game.path().string(), {"a.bin"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("Repair errors: Download a.bin: ", 0), 0u) << st.error();
}

TEST(RepairGameFiles, AtMostMinOfProcessorsAndFourDownloadsAtOnce) {
    // processors -> downloads at once (0: the count cannot be read)
    const std::pair<unsigned, std::size_t> table[] = {{1, 1}, {2, 2}, {8, 4}, {0, 4}};
    // One client serves every row; repair_package takes the processor count directly instead of
    // reading it.
    auto client = build_cdn_client();
    ASSERT_TRUE(client.ok());
    for (auto [processors, bound] : table) {
        HttpServer server;
        auto gate = std::make_shared<Gate>();
        std::vector<std::string> list;
        for (int i = 0; i < 8; ++i) {
            Reply r = answer(200, "file " + std::to_string(i));
            r.gate = gate;
            server.route("/unpacked/f" + std::to_string(i), r);
            list.push_back("f" + std::to_string(i));
        }
        TempDir game;
        RecordingApp app;
        auto run = std::async(std::launch::async, [&] {
            return repair_package(app, **client, server.base_url(), game.path(), list, processors);
        });
        // Exactly the bound must be reached; a request beyond it within 300 ms would exceed the
        // cap.
        EXPECT_TRUE(gate->wait_for_waiting(bound, std::chrono::seconds(20))) << processors;
        // Give a request beyond the bound the chance to show up.
        EXPECT_FALSE(gate->wait_for_waiting(bound + 1, std::chrono::milliseconds(300))) << processors;
        gate->open();
        auto st = run.get();
        ASSERT_TRUE(st.ok()) << st.error();
        // The waiting peak equals the bound, and the server never saw more requests in flight than
        // that.
        EXPECT_EQ(gate->peak_waiting(), bound) << processors;
        EXPECT_LE(server.peak_in_flight(), bound) << processors;
        EXPECT_EQ(read_file(game / "f7"), "file 7");
    }
}
