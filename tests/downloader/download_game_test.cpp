/*
 * Runs download_game against a local HTTP server that serves a CDN built by build_cdn: one
 * index.xml per package at the suffixes "", "/Tracks" and "/en", named Core, Tracks and Speech in
 * messages, plus the sectionN.dat files that index entries point into. file and package build
 * package descriptions, Cdn ties a server to its layout and counts requests, and progress, lines
 * and phases read back the "download-progress" payloads that RecordingApp kept. The tests check
 * installed bytes, the order and fields of progress events, and which installed files are fetched
 * again. They also check error texts joined by "; ", bounds that fail before any section request,
 * how many section requests run at once, and where temporary files go.
 */
#include "downloader/download_game.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/digest.hpp"
#include "common/runtime.hpp"
#include "downloader/download_limits.hpp"
#include "kit/cdn_fixture.hpp"
#include "kit/http_server.hpp"
#include "kit/recording_app.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Every entry gets preset 1. compress defaults to true, and callers pass false for entries stored
// as they are.
CdnFile file(std::string path, std::string name, std::string content, bool compress = true) {
    CdnFile f;
    f.path = std::move(path);
    f.file = std::move(name);
    f.content = std::move(content);
    f.compress = compress;
    f.preset = 1;
    return f;
}

// firstcab is the section size in bytes, 4 KiB unless given; an index test expects a firstcab of 0
// to be reported as "section size is 0".
CdnPackage package(std::string suffix, std::vector<CdnFile> files, uint64_t firstcab = 4096) {
    CdnPackage p;
    p.suffix = std::move(suffix);
    p.files = std::move(files);
    p.firstcab = firstcab;
    return p;
}

// A CDN served at "<server>/cdn".
struct Cdn {
    HttpServer server;
    CdnLayout layout;
    explicit Cdn(const std::vector<CdnPackage>& packages) {
        layout = build_cdn(packages);
        layout.serve(server, "/cdn");
    }
    std::string url() const { return server.base_url() + "/cdn"; }
    // Counts requests for one exact path under /cdn, so "section12.dat" and "Tracks/section12.dat"
    // are told apart.
    std::size_t count(const std::string& rel) const { return server.request_count("/cdn/" + rel); }
    std::size_t section_requests() const {
        std::size_t n = 0;
        // Any target containing "/section" counts, across every package, giving the total of
        // section fetches for a run.
        for (auto& r : server.requests()) n += r.target.find("/section") != std::string::npos;
        return n;
    }
};

std::vector<json> progress(const RecordingApp& app) { return app.payloads("download-progress"); }

// The file_name field of each event in order, which carries the progress line shown to the user.
std::vector<std::string> lines(const std::vector<json>& evs) {
    std::vector<std::string> out;
    for (auto& e : evs) out.push_back(e["file_name"].get<std::string>());
    return out;
}

// The status sequence with repeats folded: {"verifying", "downloading", ...}.
std::vector<std::string> phases(const std::vector<json>& evs) {
    std::vector<std::string> out;
    for (auto& e : evs) {
        auto s = e["status"].get<std::string>();
        if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
}

// At 9000 bytes over 4096-byte sections a.bin needs three sections; b.dll is stored uncompressed
// and c.txt is one repeated byte.
const std::vector<CdnFile> three_small_files() {
    return {file("CDN/Data", "a.bin", sample_content(9000, 1)),  // spans three 4 KiB sections
            file("CDN", "b.dll", sample_content(3000, 2), false),
            file("CDN/Data/Deep", "c.txt", std::string(5000, 'c'))};
}

}  // namespace

TEST(DownloadGame, InstallsEveryPackageIntoAFolderThatDoesNotExistYet) {
    std::vector<CdnPackage> pkgs = {
        package("", three_small_files(), 4096),
        package("/Tracks", {file("CDN/Tracks", "t1.bin", sample_content(20000, 3)),
                            file("CDN/Tracks", "t2.bin", sample_content(100, 4), false)},
                1000),
        package("/en", {file("CDN/Speech/en", "s.big", sample_content(7000, 5))}, 2048),
    };
    pkgs[2].files[0].size_in_header = true;  // a stream whose header gives its size
    Cdn cdn(pkgs);
    // One slow section keeps the section phase long enough for progress events.
    Reply slow;
    slow.body = cdn.layout.files.at("Tracks/section3.dat");
    slow.delay_headers = std::chrono::milliseconds(700);
    cdn.server.route("/cdn/Tracks/section3.dat", slow);

    TempDir tmp;
    const fs::path game = tmp / "new/game";
    RecordingApp app;
    // Three trailing slashes on the base URL; the request checks below expect them to be dropped.
    auto st = download_game(app, cdn.url() + "///", game.string());
    ASSERT_TRUE(st.ok()) << st.error();

    uint64_t total_length = 0;
    uint32_t total_files = 0;
    for (auto& p : pkgs) {
        for (auto& f : p.files) {
            EXPECT_EQ(read_file(game / f.installed_path()), f.content) << f.installed_path();
            total_length += f.content.size();
            ++total_files;
        }
    }
    // No temporary files are left behind.
    for (auto& e : fs::recursive_directory_iterator(game))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    // Trailing slashes are dropped: the same requests as without them.
    EXPECT_EQ(cdn.count("index.xml"), 1u);
    EXPECT_EQ(cdn.count("Tracks/index.xml"), 1u);
    EXPECT_EQ(cdn.count("en/index.xml"), 1u);
    for (auto& r : cdn.server.requests()) EXPECT_EQ(r.target.find("//"), std::string::npos) << r.target;

    auto evs = progress(app);
    ASSERT_GE(evs.size(), 9u);
    // Every payload carries the nine keys in order, error null.
    const std::vector<std::string> keys = {"status",      "file_name", "current_file", "total_files", "downloaded_bytes",
                                           "total_bytes", "speed",     "eta",          "error"};
    for (auto& e : evs) {
        std::vector<std::string> got;
        for (auto& [k, v] : e.items()) got.push_back(k);
        EXPECT_EQ(got, keys);
        EXPECT_TRUE(e["error"].is_null());
    }
    // Each reporter sends a last event when its phase ends, so both phases show.
    EXPECT_EQ(phases(evs), (std::vector<std::string>{"verifying", "downloading", "extracting", "completed"}));

    std::vector<std::string> verifying;
    for (auto& e : evs)
        if (e["status"] == "verifying") verifying.push_back(e["file_name"]);
    EXPECT_EQ(verifying, (std::vector<std::string>{"Analyse des packages...", "[Core] Verifying...",
                                                   "[Core] Verifying... 3/3", "[Tracks] Verifying...",
                                                   "[Tracks] Verifying... 2/2", "[Speech] Verifying...",
                                                   "[Speech] Verifying... 1/1"}));

    // Layout paths containing "section" are the section files, so the index.xml files stay out of
    // both counts.
    uint32_t sections = 0;
    uint64_t section_bytes = 0;
    for (auto& [path, bytes] : cdn.layout.files) {
        if (path.find("section") == std::string::npos) continue;
        ++sections;
        section_bytes += bytes.size();
    }
    uint64_t last_fetched = 0;
    std::size_t downloading = 0;
    json last_downloading, last_extracting;
    for (auto& e : evs) {
        if (e["status"] == "downloading") {
            ++downloading;
            last_downloading = e;
            // During the download, total_files counts sections and file_name reads "Sections k/n",
            // while total_bytes is the sum of the unpacked file lengths, not of the section bytes.
            EXPECT_EQ(e["total_files"], sections);
            EXPECT_EQ(e["total_bytes"], total_length);
            EXPECT_EQ(e["file_name"], "Sections " + std::to_string(e["current_file"].get<uint32_t>()) + "/" +
                                          std::to_string(sections));
            // downloaded_bytes never decreases from one downloading event to the next.
            EXPECT_GE(e["downloaded_bytes"].get<uint64_t>(), last_fetched);
            last_fetched = e["downloaded_bytes"];
        } else if (e["status"] == "extracting") {
            last_extracting = e;
            EXPECT_EQ(e["total_files"], total_files);
            EXPECT_EQ(e["total_bytes"], total_length);
            EXPECT_LE(e["downloaded_bytes"].get<uint64_t>(), total_length);
        }
    }
    EXPECT_GE(downloading, 2u);  // the slow section keeps the phase past one period
    // The last report of each phase carries its final counts: whole section
    // files fetched, and every file written.
    EXPECT_EQ(last_downloading["current_file"], sections);
    // The final downloaded_bytes is the sum of whole section files, which need not equal the
    // total_bytes checked above.
    EXPECT_EQ(last_downloading["downloaded_bytes"], section_bytes);
    EXPECT_EQ(last_extracting["current_file"], total_files);
    EXPECT_EQ(last_extracting["downloaded_bytes"], total_length);
    // Six files are installed here (three, two and one per package), so the line reads "6/6
    // files", and total_length is 9000 + 3000 + 5000 + 20000 + 100 + 7000 = 44100.
    EXPECT_EQ(last_extracting["file_name"], std::to_string(total_files) + "/" + std::to_string(total_files) + " files");
    const json& last = evs.back();
    // The completion event repeats the final counts in both its current and its total fields, with
    // speed and eta at 0.
    EXPECT_EQ(last, json::parse(R"({"status":"completed","file_name":"Download complete","current_file":)" +
                                std::to_string(total_files) + R"(,"total_files":)" + std::to_string(total_files) +
                                R"(,"downloaded_bytes":)" + std::to_string(total_length) + R"(,"total_bytes":)" +
                                std::to_string(total_length) + R"(,"speed":0,"eta":0,"error":null})"));
}

TEST(DownloadGame, VerifyingEventsEveryFiftyChecksAndAtTheEnd) {
    // Uncompressed entries named f0, f1 and so on in one folder per package, each holding a short
    // distinct text.
    auto many = [](int n, const std::string& dir) {
        std::vector<CdnFile> files;
        for (int i = 0; i < n; ++i) files.push_back(file("CDN/" + dir, "f" + std::to_string(i), "x" + std::to_string(i), false));
        return files;
    };
    Cdn cdn({package("", many(50, "a")), package("/Tracks", many(51, "b")), package("/en", many(120, "c"))});
    TempDir game;
    // Everything is installed already: only the checks run.
    for (const std::string dir : {"a", "b", "c"})
        for (int i = 0; i < 120; ++i) write_file(game / (dir + "/f" + std::to_string(i)), "x" + std::to_string(i));

    RecordingApp app;
    ASSERT_TRUE(download_game(app, cdn.url(), game.path().string()).ok());
    // Events come at every 50th check and at the last one. Core's 50 files give only 50/50,
    // Tracks' 51 give 50/51 and 51/51, and Speech's 120 give 50, 100 and 120.
    EXPECT_EQ(lines(progress(app)),
              (std::vector<std::string>{"Analyse des packages...", "[Core] Verifying...", "[Core] Verifying... 50/50",
                                        "[Tracks] Verifying...", "[Tracks] Verifying... 50/51",
                                        "[Tracks] Verifying... 51/51", "[Speech] Verifying...",
                                        "[Speech] Verifying... 50/120", "[Speech] Verifying... 100/120",
                                        "[Speech] Verifying... 120/120", "Nothing to download"}));
    auto evs = progress(app);
    // Counting the opening line and each package's first line, index 2 is Core's 50/50 and index 9
    // is Speech's 120/120.
    EXPECT_EQ(evs[2]["current_file"], 50);
    EXPECT_EQ(evs[2]["total_files"], 50);
    EXPECT_EQ(evs[9]["current_file"], 120);
    // Every installed file matches, so no section is fetched.
    EXPECT_EQ(cdn.section_requests(), 0u);
}

TEST(DownloadGame, PackagesThatAreNotOfferedAreSkipped) {
    {  // none offered: the opening event, "Nothing to download", success
        // A server with no routes set offers no package index, and the run still succeeds.
        HttpServer server;
        RecordingApp app;
        TempDir game;
        ASSERT_TRUE(download_game(app, server.base_url(), game.path().string()).ok());
        EXPECT_EQ(lines(progress(app)), (std::vector<std::string>{"Analyse des packages...", "Nothing to download"}));
        EXPECT_EQ(progress(app)[1]["status"], "completed");
    }
    {  // "/en" answers 404; an index without entries gives its opening line only
        // An empty Tracks index yields its opening line and no count line, and the 404 on /en
        // leaves out every Speech line.
        Cdn cdn({package("", three_small_files()), package("/Tracks", {})});
        cdn.server.route("/cdn/en/index.xml", answer(404, "gone"));
        RecordingApp app;
        TempDir game;
        ASSERT_TRUE(download_game(app, cdn.url(), game.path().string()).ok());
        for (auto& f : three_small_files()) EXPECT_EQ(read_file(game / f.installed_path()), f.content);
        auto ls = lines(progress(app));
        EXPECT_NE(std::find(ls.begin(), ls.end(), "[Tracks] Verifying..."), ls.end());
        for (auto& l : ls) {
            EXPECT_EQ(l.find("[Tracks] Verifying... "), std::string::npos) << l;
            EXPECT_EQ(l.find("Speech"), std::string::npos) << l;
        }
    }
}

TEST(DownloadGame, FetchesEachNeededSectionOncePerPackage) {
    // Core: a.bin and b.bin share section 12; Tracks has its own section 12.
    auto core = package("", {file("CDN", "a.bin", "alpha", false), file("CDN", "b.bin", "bravo", false),
                             file("CDN", "c.bin", std::string(5000, 'c'), false)});
    // Core's sections are numbered from 12. a.bin and b.bin, five bytes each, share section 12,
    // and c.bin's 5000 bytes reach section 13.
    core.first_section = 12;
    auto tracks = package("/Tracks", {file("CDN", "t.bin", "tango", false)});
    tracks.first_section = 12;
    Cdn cdn({core, tracks});
    TempDir game;
    // b.bin is never written, so it is missing. It and the damaged a.bin both need section 12,
    // which must be fetched only once.
    write_file(game / "a.bin", "damaged");  // damaged
    write_file(game / "c.bin", std::string(5000, 'c'));  // intact: its section 13 is not needed

    RecordingApp app;
    ASSERT_TRUE(download_game(app, cdn.url(), game.path().string()).ok());
    EXPECT_EQ(read_file(game / "a.bin"), "alpha");
    EXPECT_EQ(read_file(game / "b.bin"), "bravo");
    EXPECT_EQ(read_file(game / "t.bin"), "tango");
    EXPECT_EQ(cdn.count("section12.dat"), 1u);
    EXPECT_EQ(cdn.count("Tracks/section12.dat"), 1u);
    EXPECT_EQ(cdn.count("section13.dat"), 0u);
    EXPECT_EQ(cdn.section_requests(), 2u);
}

TEST(DownloadGame, WhichInstalledFilesAreFetchedAgain) {
    const std::string content = "the real content";
    // md5_base64 gives the digest text the index carries for f.bin.
    const std::string real = md5_base64(content);
    std::string other_case = real;
    // Swapping the case of each letter gives a digest that equals the real one only when compared
    // without regard to case; the ASSERT ensures there were letters to swap.
    for (auto& c : other_case) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
    ASSERT_NE(other_case, real);

    struct Case {
        const char* name;
        std::optional<std::string> hash;  // nullopt: no <hash>
        std::optional<std::string> installed;  // nullopt: missing
        bool fetched;
    };
    // The rows show that a digest is compared exactly. Without a digest only the length is
    // checked, so same-length bytes stay and a shorter file is fetched.
    const Case cases[] = {
        {"intact", real, content, false},
        {"missing", real, std::nullopt, true},
        {"damaged", real, "the fake content", true},
        {"digest differs only in case", other_case, content, true},
        {"no hash, same size, other bytes", std::nullopt, "xxxxxxxxxxxxxxxx", false},
        {"no hash, cut short by an earlier run", std::nullopt, "the real", true},
        {"no hash, missing", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto f = file("CDN", "f.bin", content);
        if (c.hash) f.hash_text = *c.hash;
        else f.with_hash = false;
        Cdn cdn({package("", {f})});
        TempDir game;
        if (c.installed) write_file(game / "f.bin", *c.installed);
        RecordingApp app;
        auto st = download_game(app, cdn.url(), game.path().string());
        ASSERT_TRUE(st.ok()) << c.name << ": " << st.error();
        // f.bin lies in a single section, so a fetch shows as exactly one section request.
        EXPECT_EQ(cdn.section_requests(), c.fetched ? 1u : 0u) << c.name;
        if (c.fetched) EXPECT_EQ(read_file(game / "f.bin"), content) << c.name;
        else EXPECT_EQ(read_file(game / "f.bin"), *c.installed) << c.name;
    }
}

TEST(DownloadGame, SectionFailuresWriteNothing) {
    // Core's section1 answers 503 and Tracks' section0 answers 404; the expected error lists both,
    // in that order, joined by "; ".
    Cdn cdn({package("", three_small_files()), package("/Tracks", {file("CDN", "t.bin", sample_content(3000, 9))})});
    cdn.server.route("/cdn/section1.dat", answer(503, "busy"));
    cdn.server.route("/cdn/Tracks/section0.dat", answer(404, "nope"));
    TempDir tmp;
    RecordingApp app;
    auto st = download_game(app, cdn.url(), (tmp / "game").string());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "section1.dat: HTTP 503 Service Unavailable; section0.dat: HTTP 404 Not Found");
    // No game folder is created when any section fails, even though other sections arrived.
    EXPECT_FALSE(fs::exists(tmp / "game"));
    for (auto& e : progress(app)) {
        EXPECT_NE(e["status"], "extracting");
        EXPECT_NE(e["status"], "completed");
    }
    // Every section was still asked for once.
    std::size_t sections = 0;
    // A failure does not cancel the other requests: each section file in the layout was asked for
    // exactly once.
    for (auto& [path, bytes] : cdn.layout.files) sections += path.find("section") != std::string::npos;
    EXPECT_GE(sections, 3u);
    EXPECT_EQ(cdn.section_requests(), sections);

    // A body cut short.
    Cdn cut({package("", three_small_files())});
    Reply r;
    r.body = cut.layout.files.at("section1.dat");
    r.cut_after = 10;
    cut.server.route("/cdn/section1.dat", r);
    auto st2 = download_game(app, cut.url(), (tmp / "game").string());
    ASSERT_FALSE(st2.ok());
    EXPECT_EQ(st2.error().rfind("section1.dat read: ", 0), 0u) << st2.error();
    EXPECT_FALSE(fs::exists(tmp / "game"));
}

TEST(DownloadGame, SectionRequestsAtOnceAndTheirOrder) {
    // 20 sections of 4 KiB, each held at a gate until as many as may run at
    // once are waiting: never more, and asked for in ascending order.
    struct Case {
        unsigned processors;
        std::size_t at_once;
    };
    // Each row pairs a tuned processor count with the number of section requests expected in
    // flight at once: 4 for 1, 6 for 6, 12 for 32.
    for (const Case c : {Case{1, 4}, Case{6, 6}, Case{32, 12}}) {
        // 20 × 4096 uncompressed bytes over the default 4 KiB sections make 20 sections.
        Cdn cdn({package("", {file("CDN", "big.bin", sample_content(20 * 4096, 7), false)})});
        auto gate = std::make_shared<Gate>();
        // Only section targets are answered here, each held at the shared gate; every other target
        // makes the handler return false.
        cdn.server.handler([&](const RecordedRequest& r, Reply& reply) {
            const std::string rel = r.target.substr(std::string("/cdn/").size());
            if (rel.rfind("section", 0) != 0) return false;
            reply = answer(200, cdn.layout.files.at(rel));
            reply.gate = gate;
            return true;
        });
        TempDir game;
        RecordingApp app;
        DownloadTuning tuning;
        tuning.processors = c.processors;
        auto run = rt::spawn([&] { return download_game(app, cdn.url(), game.path().string(), tuning); });
        // Wait until the expected number of requests are held before checking that no further one
        // arrives.
        ASSERT_TRUE(gate->wait_for_waiting(c.at_once, std::chrono::seconds(60))) << c.processors;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for one too many to show
        EXPECT_EQ(gate->waiting(), c.at_once) << c.processors;
        gate->open();
        auto st = run.join();
        // The outer status belongs to the spawned task and the inner one to download_game; the
        // inner is read only when the outer is ok.
        ASSERT_TRUE(st.ok() && st->ok()) << (st.ok() ? st->error() : st.error());
        // The peak over the whole run must match, not just the count at one moment.
        EXPECT_EQ(gate->peak_waiting(), c.at_once) << c.processors;
        EXPECT_EQ(read_file(game / "big.bin"), sample_content(20 * 4096, 7));
        std::vector<std::string> asked;
        for (auto& r : cdn.server.requests())
            if (r.target.find("/section") != std::string::npos) asked.push_back(r.target);
        ASSERT_EQ(asked.size(), 20u);
        // The first requests are the lowest sections, in order.
        for (std::size_t k = 0; k < c.at_once; ++k) {
            const bool listed = std::find(asked.begin(), asked.begin() + c.at_once,
                                          "/cdn/section" + std::to_string(k) + ".dat") != asked.begin() + c.at_once;
            EXPECT_TRUE(listed) << c.processors << ": section" << k;
        }
    }
}

TEST(DownloadGame, IndexErrors) {
    TempDir game;
    {  // nothing listens: no response at all
        // The server exists only to provide a URL and is then destroyed, so nothing answers there.
        auto server = std::make_unique<HttpServer>();
        const std::string url = server->base_url();
        server.reset();
        RecordingApp app;
        auto st = download_game(app, url, game.path().string());
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().rfind("[Core] index.xml: ", 0), 0u) << st.error();
        // Some reason must follow the prefix.
        EXPECT_GT(st.error().size(), std::string("[Core] index.xml: ").size());
        EXPECT_EQ(lines(progress(app)), (std::vector<std::string>{"Analyse des packages..."}));
    }
    struct Case {
        const char* suffix;
        std::string body;
        const char* error;
    };
    // The XML parse errors carry no package prefix, while the zero section size is reported with
    // "[Speech] index.xml: " in front.
    const Case cases[] = {
        {"", "<index><fileinfo></index>",
         "XML parse error: line 1, column 18: end tag </index> does not match start tag <fileinfo>"},
        {"/Tracks", "<index><fileinfo><file>&bad;</file></fileinfo></index>", "line 1, column 24: unknown entity '&bad;'"},
        {"/en", "<index><header><firstcab>0</firstcab></header></index>", "[Speech] index.xml: section size is 0"},
    };
    for (const auto& c : cases) {
        HttpServer server;
        // Core and Tracks get empty indexes, and the case's body goes to the index path of its own
        // package.
        server.route("/index.xml", answer(200, "<index/>"));
        server.route("/Tracks/index.xml", answer(200, "<index/>"));
        server.route(std::string(c.suffix) + "/index.xml", answer(200, c.body));
        RecordingApp app;
        auto st = download_game(app, server.base_url(), game.path().string());
        ASSERT_FALSE(st.ok()) << c.suffix;
        EXPECT_EQ(st.error(), c.error);
    }
}

TEST(DownloadGame, StoredBytesThatOnlyLookLikeLzma) {
    using namespace std::string_literals;
    // Data that only looks like an LZMA stream; the uncompressed entries must land byte for byte.
    const std::string fake = "\x5D\x00 not really an lzma stream, just data"s;
    auto kept = file("CDN", "kept.bin", fake, false);  // stored size == length: written as it is
    auto never = file("CDN", "never.bin", "\x5D\x01 also not lzma"s, false);
    auto bad = file("CDN", "bad.bin", std::string(4000, 'z'));
    bad.stored = "\x5D\x00\x00\x10\x00 broken stream of another size"s;  // decodes to nothing
    auto noise = file("CDN", "noise.bin", "abc", false);
    noise.compressed_text = "abc";  // not a number: stored size 0
    auto good = file("CDN", "good.bin", sample_content(5000, 7));

    Cdn cdn({package("", {kept, never, bad, noise, good})});
    TempDir game;
    write_file(game / "bad.bin", "the old file");
    RecordingApp app;
    auto st = download_game(app, cdn.url(), game.path().string());
    ASSERT_FALSE(st.ok());
    // Both failures are reported, in index order, while the other three files are still written.
    EXPECT_EQ(st.error(),
              "bad.bin: LZMA decompress error: compressed data is corrupt; noise.bin: 0 bytes where the index lists 3");
    EXPECT_EQ(read_file(game / "kept.bin"), fake);
    EXPECT_EQ(read_file(game / "never.bin"), never.content);
    EXPECT_EQ(read_file(game / "good.bin"), good.content);
    EXPECT_EQ(read_file(game / "bad.bin"), "the old file");  // never replaced by a broken one
    EXPECT_FALSE(fs::exists(game / "noise.bin"));
    EXPECT_NE(phases(progress(app)).back(), "completed") << "no completion after a failed file";
    // No .tmp file from the failed writes is left in the game folder.
    for (auto& e : fs::directory_iterator(game.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(DownloadGame, DestinationsAndRefusedPaths) {
    using Files = std::vector<CdnFile>;
    // Entries under CDN, with or without a trailing slash, land in the game root. Escaping and
    // absolute paths are refused, and a missing subfolder is not created. Each failure is reported
    // without stopping the rest.
    Files files = {
        file("CDN", "a.dll", "in root"),
        file("CDN/", "b.dll", "also in root"),
        file("CDN\\Data", "c.dll", "backslashes are ordinary"),
        file("CDN/Data/Cars", "car.bin", "nested"),
        file("CDN/../../escape", "x.bin", "outside"),
        file("CDN", "../y.bin", "outside"),
        file("CDN", "/tmp/z.bin", "absolute"),
        file("CDN", "missing/sub.bin", "its folder is not made"),
    };
    Cdn cdn({package("", files)});
    TempDir tmp;
    const fs::path game = tmp / "g";
    RecordingApp app;
    auto st = download_game(app, cdn.url(), game.string());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(),
              "x.bin: path with '..' refused: ../../escape; ../y.bin: path with '..' refused: ../y.bin; "
              "/tmp/z.bin: absolute path refused: /tmp/z.bin; write missing/sub.bin: No such file or directory");
    EXPECT_EQ(read_file(game / "a.dll"), "in root");
    EXPECT_EQ(read_file(game / "b.dll"), "also in root");
    // The entry whose path uses a backslash is still read back from the game root.
    EXPECT_EQ(read_file(game / "c.dll"), "backslashes are ordinary");
    EXPECT_EQ(read_file(game / "Data/Cars/car.bin"), "nested");
    EXPECT_FALSE(fs::exists(tmp / "escape"));
    EXPECT_FALSE(fs::exists(tmp / "y.bin"));
    EXPECT_FALSE(fs::exists("/tmp/z.bin"));
    EXPECT_NE(phases(progress(app)).back(), "completed");
}

TEST(DownloadGame, CutErrorsOfAShortSection) {
    // Hand-made: section 0 is served shorter than the index's section size.
    HttpServer server;
    // The section size is 100, but section0 is served with 50 bytes. runs_on.bin wants bytes 40 to
    // 70, past the 50 served, and the error names section1.dat. past_end.bin starts at offset 50,
    // where there is no data, and ok.bin reads bytes 0 to 5.
    server.route("/index.xml",
                 answer(200,
                       "<index><header><firstcab>100</firstcab></header>"
                       "<fileinfo><path>CDN</path><file>runs_on.bin</file><length>30</length><section>0</section>"
                       "<offset>40</offset></fileinfo>"
                       "<fileinfo><path>CDN</path><file>past_end.bin</file><length>10</length><section>0</section>"
                       "<offset>50</offset></fileinfo>"
                       "<fileinfo><path>CDN</path><file>ok.bin</file><length>5</length><section>0</section>"
                       "<offset>0</offset></fileinfo></index>"));
    server.route("/section0.dat", answer(200, std::string(50, 's')));
    TempDir game;
    RecordingApp app;
    auto st = download_game(app, server.base_url(), game.path().string());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Missing section1.dat; No data in section0.dat at offset 50 (len=50)");
    EXPECT_EQ(read_file(game / "ok.bin"), "sssss");
    EXPECT_FALSE(fs::exists(game / "runs_on.bin"));
}

// An index entry as text.
std::string fileinfo(const std::string& file, uint64_t section, uint64_t offset, uint64_t length,
                     std::optional<uint64_t> compressed = std::nullopt, const std::string& path = "CDN") {
    // Builds one <fileinfo> element; a <compressed> element is added only when a stored size is
    // given.
    std::string x = "<fileinfo><path>" + path + "</path><file>" + file + "</file><length>" + std::to_string(length) +
                    "</length><section>" + std::to_string(section) + "</section><offset>" + std::to_string(offset) +
                    "</offset>";
    if (compressed) x += "<compressed>" + std::to_string(*compressed) + "</compressed>";
    return x + "</fileinfo>";
}

std::string index_doc(uint64_t firstcab, const std::string& entries) {
    // Wraps entries in an index whose header gives the section size.
    return "<index><header><firstcab>" + std::to_string(firstcab) + "</firstcab></header>" + entries + "</index>";
}

TEST(DownloadGame, CraftedIndexesFailBeforeAnySectionIsRequested) {
    // Forty files of nearly 1 MiB with one-byte sections, far apart: forty
    // million sections to request.
    std::string forty;
    // With one-byte sections, each file's 1040000 stored bytes span 1040000 sections, forty times
    // over.
    for (int i = 0; i < 40; ++i) forty += fileinfo("f" + std::to_string(i), i * 50000000u, 0, 1000000, 1040000);
    // Each file alone within the bound, together beyond it.
    std::string two = fileinfo("a", 0, 0, 100000) + fileinfo("b", 200000, 0, 100000);
    std::string many;
    // One more empty entry than kMaxIndexEntries allows.
    for (std::size_t i = 0; i <= kMaxIndexEntries; ++i) many += "<fileinfo></fileinfo>";
    // Long folder names: the list of files to fetch grows beyond its bound
    // over the packages.
    std::string wide;
    const std::string long_path = "CDN/" + std::string(3000, 'p');
    for (int i = 0; i < 4000; ++i) wide += fileinfo("w" + std::to_string(i), 0, 0, 1, std::nullopt, long_path);

    const std::string sections_error = "index.xml: the files to fetch lie in more than 131072 sections";
    struct Case {
        const char* name;
        std::string core, tracks, speech;
        std::string error;
    };
    // In "over the packages", Core's 100000 sections and Tracks' 40000 pass 131072 only together,
    // so the error falls on Tracks. Likewise the wide index passes for Core and fails on Tracks,
    // so both bounds are summed over packages.
    const Case cases[] = {
        {"forty far-apart files", index_doc(1, forty), "", "", "[Core] " + sections_error},
        {"one absurd stored size", index_doc(16, fileinfo("huge", 0, 0, 4, UINT64_MAX)), "", "",
         "[Core] " + sections_error},
        {"two files together", index_doc(1, two), "", "", "[Core] " + sections_error},
        {"over the packages", index_doc(1, fileinfo("a", 0, 0, 100000)), index_doc(1, fileinfo("b", 0, 0, 40000)), "",
         "[Tracks] " + sections_error},
        {"too many files", index_doc(1048576, many), "", "", "[Core] index.xml: more than 262144 files listed"},
        {"sections too large", index_doc(kMaxSectionSize + 1, fileinfo("a", 0, 0, 1)), "", "",
         "[Core] index.xml: section size 67108865 is above the limit of 67108864"},
        {"an index too long to read", std::string(kMaxIndexBytes + 1, ' '), "", "",
         "response body is larger than 33554432 bytes"},
        {"a plan too large", index_doc(1048576, wide), index_doc(1048576, wide), "",
         "[Tracks] index.xml: the list of files to fetch would take more than 64 MiB"},
    };
    for (const auto& c : cases) {
        HttpServer server;
        server.route("/index.xml", answer(200, c.core));
        if (!c.tracks.empty()) server.route("/Tracks/index.xml", answer(200, c.tracks));
        if (!c.speech.empty()) server.route("/en/index.xml", answer(200, c.speech));
        TempDir tmp;
        RecordingApp app;
        auto st = download_game(app, server.base_url(), (tmp / "game").string());
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error(), c.error) << c.name;
        // Every case fails while reading indexes: no section request, no event other than
        // verifying, and no game folder.
        for (auto& r : server.requests()) EXPECT_EQ(r.target.find("section"), std::string::npos) << c.name;
        for (auto& e : progress(app)) EXPECT_EQ(e["status"], "verifying") << c.name;
        EXPECT_FALSE(fs::exists(tmp / "game")) << c.name;
    }
}

TEST(DownloadGame, ASectionLongerThanTheSectionSizeFails) {
    Cdn cdn({package("", three_small_files(), 4096)});
    std::string longer = cdn.layout.files.at("section0.dat");
    // The section is padded to one byte over the 4096-byte section size; reading stops with an
    // error and the folder is never made.
    longer.resize(4097, 'x');
    cdn.server.route("/cdn/section0.dat", answer(200, longer));
    TempDir tmp;
    RecordingApp app;
    auto st = download_game(app, cdn.url(), (tmp / "game").string());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "section0.dat read: response body is larger than 4096 bytes");
    EXPECT_FALSE(fs::exists(tmp / "game"));
}

TEST(DownloadGame, SectionsAreKeptOutOfSightAndGoneAfterTheRun) {
    // While a section is held back, the game folder (and, before it exists,
    // its parent) shows no file of the run.
    Cdn cdn({package("", three_small_files(), 4096)});
    auto gate = std::make_shared<Gate>();
    Reply held;
    held.body = cdn.layout.files.at("section1.dat");
    held.gate = gate;
    cdn.server.route("/cdn/section1.dat", held);
    TempDir tmp;
    const fs::path game = tmp / "game";
    RecordingApp app;
    auto run = rt::spawn([&] { return download_game(app, cdn.url(), game.string()); });
    ASSERT_TRUE(gate->wait_for_waiting(1, std::chrono::seconds(30)));
    // While the run waits on section1, tmp is still empty: the game folder does not exist yet and
    // the fetched sections are not kept under tmp.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    gate->open();
    auto st = run.join();
    ASSERT_TRUE(st.ok() && st->ok()) << (st.ok() ? st->error() : st.error());
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(tmp.path())) names.push_back(e.path().lexically_relative(tmp.path()));
    std::sort(names.begin(), names.end());
    // Afterwards only the installed files and their folders remain, with no section or temporary
    // file.
    EXPECT_EQ(names, (std::vector<std::string>{"game", "game/Data", "game/Data/Deep", "game/Data/Deep/c.txt",
                                               "game/Data/a.bin", "game/b.dll"}));
}

TEST(DownloadGame, ARunClearsTheTemporaryFilesOfKilledRuns) {
    Cdn cdn({package("", three_small_files())});
    TempDir game;
    for (auto& f : three_small_files()) write_file(game / f.installed_path(), f.content);
    // A pid that no process has: a child that has been reaped.
    pid_t child = ::fork();
    // _Exit ends the child at once, without running the destructors or atexit handlers copied from
    // the test process.
    if (child == 0) std::_Exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string tag = std::to_string(child);
    const std::string dead[] = {".a.bin." + tag + "-0.tmp", "Data/.a.bin." + tag + "-3.tmp",
                                "Data/Deep/.c.txt." + tag + "-1.tmp"};
    for (auto& d : dead) write_file(game / d, "partial");
    // A .tmp name not in that form must be left alone.
    write_file(game / "Data/.mine.tmp", "not a launcher file");

    RecordingApp app;
    ASSERT_TRUE(download_game(app, cdn.url(), game.path().string()).ok());
    // Every file was already installed, so nothing is fetched, yet the stale temporary files are
    // still removed.
    EXPECT_EQ(lines(progress(app)).back(), "Nothing to download");
    for (auto& d : dead) EXPECT_FALSE(fs::exists(game / d)) << d;
    EXPECT_TRUE(fs::exists(game / "Data/.mine.tmp"));
}

TEST(DownloadGame, RoundTripOfAPackedFolder) {
    TempDir src;
    write_file(src / "nfsw.exe", sample_content(30000, 11));
    write_file(src / "Data/Cars/a.bin", sample_content(12000, 12));
    write_file(src / "Data/Cars/empty.bin", "");
    write_file(src / "Sound/x.wav", std::string(70000, 'w'));
    // files_from_folder yields one entry per file, the empty file included; one entry is then
    // switched to being stored uncompressed.
    auto files = files_from_folder(src.path());
    ASSERT_EQ(files.size(), 4u);
    files[1].compress = false;
    Cdn cdn({package("", files, 8192)});
    TempDir game;
    RecordingApp app;
    auto st = download_game(app, cdn.url(), game.path().string());
    ASSERT_TRUE(st.ok()) << st.error();
    for (auto& f : files) EXPECT_EQ(read_file(game / f.installed_path()), read_file(src / f.installed_path()));
    // A second run finds everything intact.
    RecordingApp again;
    ASSERT_TRUE(download_game(again, cdn.url(), game.path().string()).ok());
    EXPECT_EQ(lines(progress(again)).back(), "Nothing to download");
}
