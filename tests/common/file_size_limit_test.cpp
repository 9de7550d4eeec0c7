// Every write under a file-size limit (RLIMIT_FSIZE) fails with an error
// that ends in the system's "File too large", leaves no partial file, and the
// process goes on. Each case runs in a fresh process of this test binary that
// ignores SIGXFSZ as the launcher does, so this process keeps its own limit
// and signals.
#include "common/file_size_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "commands/dxvk.hpp"
#include "commands/file_utils.hpp"
#include "commands/game_settings.hpp"
#include "commands/self_update.hpp"
#include "commands/service_settings.hpp"
#include "common/atomic_write.hpp"
#include "downloader/download_game.hpp"
#include "downloader/download_mods.hpp"
#include "downloader/download_modules.hpp"
#include "downloader/verify_repair.hpp"
#include "kit/cdn_fixture.hpp"
#include "kit/fake_tools.hpp"
#include "kit/http_server.hpp"
#include "kit/mod_fixture.hpp"
#include "kit/recording_app.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;

namespace {

// A 64 KiB soft limit; big() is four times this, 256 KiB, so each case's write passes it.
constexpr rlim_t kLimit = 64 * 1024;

// Four times the limit, and not compressible.
std::string big() { return sample_content(4 * kLimit, 77); }

// Lowers only the soft limit and leaves the hard one. Cases call this after writing their
// fixtures, so only the write under test meets the limit. The return values of getrlimit and
// setrlimit are not checked.
void limit_file_size() {
    rlimit r;
    ::getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = kLimit;
    ::setrlimit(RLIMIT_FSIZE, &r);
}

// A folder that was never created counts as empty, so "nothing was written" holds when the call
// made no folder; otherwise this gives file_tree's set for dir.
std::set<std::string> names_below(const fs::path& dir) {
    if (!fs::exists(dir)) return {};
    return file_tree(dir);
}

// What a case found: the call's error text, and what is wrong on disk.
struct Outcome {
    // The call's error text, or "(no error)" from error_of, so a success fails the ends-with check
    // in run_limited.
    std::string error;
    // One line for each broken expectation, joined from unless results; empty when the disk is as
    // it should be.
    std::string left_wrong;
};

std::string error_of(const Status& st) { return st.ok() ? "(no error)" : st.error(); }

// Gives what plus a newline only when fine is false, so checks join with + and an empty total
// means all held.
std::string unless(bool fine, const std::string& what) { return fine ? "" : what + "\n"; }

// A local update host for one case.
struct UpdateHost {
    HttpServer srv;
    // Points the update code at this server and forgets any earlier download, so each case starts
    // with no update on hand.
    UpdateHost() {
        set_update_host_for_tests(srv.base_url());
        forget_downloaded_update();
    }
    // Moves the update host away from this server, which is gone once srv is destroyed.
    ~UpdateHost() { set_update_host_for_tests("https://127.0.0.1:1/not-used"); }
};

// error_start is checked as a prefix and the ending is checked separately, so a row can give just
// its command's own words before the system's text.
struct Case {
    const char* what;
    std::string error_start;  // the error text starts so, and ends in "File too large"
    // Sets up, limits the file size, writes; says what it found.
    std::function<Outcome()> run;
};

// Each run lambda writes its fixtures first, then calls limit_file_size, then performs the write
// under test.
const Case kCases[] = {
    {"AtomicFile", "File too large",
     [] {
         TempDir dir;
         write_file(dir / "kept.bin", "old");
         limit_file_size();
         std::string error;
         {
             // new.bin is never committed; leaving this scope drops it before the names are
             // listed, so a leftover would show.
             auto f = AtomicFile::create(dir / "new.bin");
             if (!f.ok()) return Outcome{f.error(), ""};
             error = error_of(f->write(big()));
         }
         // Replacing an existing file must fail with the same text as the plain write and leave
         // kept.bin untouched.
         const std::string replaced = error_of(write_file_atomic(dir / "kept.bin", big()));
         return Outcome{error, unless(replaced == error, "write_file_atomic: " + replaced) +
                                   unless(read_file(dir / "kept.bin") == "old", "kept.bin changed") +
                                   unless(names_below(dir.path()) == std::set<std::string>{"kept.bin"},
                                          "files were left beside kept.bin")};
     }},
    {"download_update", "Failed to save installer: File too large",
     [] {
         UpdateHost host;
         TempDir tmp;
         EnvGuard env;
         // TMPDIR points at a fresh folder so any file the download leaves can be found.
         env.set("TMPDIR", tmp.path().string());
         host.srv.route("/big.AppImage", answer(200, big()));
         limit_file_size();
         auto r = download_update("big.AppImage");
         std::set<std::string> files;
         for (auto& e : fs::recursive_directory_iterator(tmp.path()))
             if (!e.is_directory()) files.insert(e.path().string());
         return Outcome{r.ok() ? "(saved " + *r + ")" : r.error(),
                        unless(files.empty(), "a file was left in the temporary folder") +
                            unless(!downloaded_update(), "the download is remembered")};
     }},
    {"install_update", "Failed to replace current AppImage: File too large",
     [] {
         UpdateHost host;
         TempDir tmp, app;
         EnvGuard env;
         env.set("TMPDIR", tmp.path().string());
         const fs::path exe = app / "sorvel-launcher";
         write_file(exe, "\x7f" "ELF the old launcher");
         host.srv.route("/new.AppImage", answer(200, read_file(SORVEL_FAKE_TOOL)));  // a whole executable
         // The update is downloaded before the limit, so only replacing the launcher meets it.
         if (auto r = download_update("new.AppImage"); !r.ok()) return Outcome{"download: " + r.error(), ""};
         limit_file_size();
         int scheduled = 0;
         // The callback counts its calls; a failed install must not schedule the switch to the new
         // launcher.
         auto st = install_downloaded_update(exe, [&](std::shared_ptr<NewLauncherWatch>) -> Status {
             ++scheduled;
             return {};
         });
         return Outcome{error_of(st), unless(read_file(exe) == "\x7f" "ELF the old launcher", "the launcher changed") +
                                          unless(names_below(app.path()) == std::set<std::string>{"sorvel-launcher"},
                                                 "files were left beside the launcher") +
                                          unless(scheduled == 0, "an exit was scheduled")};
     }},
    {"download_game: the downloaded sections", "section0.dat: storing it failed: File too large",
     [] {
         CdnPackage pkg;
         pkg.firstcab = 1 << 20;  // one section holds it all
         CdnFile f;
         f.path = "CDN/Data";
         f.file = "big.bin";
         f.content = big();
         // Stored uncompressed, so the one section carries all 256 KiB and storing it passes the
         // limit.
         f.compress = false;
         pkg.files = {f};
         HttpServer server;
         build_cdn({pkg}).serve(server, "/cdn");
         TempDir tmp;
         RecordingApp app;
         limit_file_size();
         auto st = download_game(app, server.base_url() + "/cdn", (tmp / "game").string());
         return Outcome{error_of(st), unless(names_below(tmp / "game").empty(), "files were written")};
     }},
    {"download_game: a game file", "write big.bin: File too large",
     [] {
         CdnPackage pkg;
         CdnFile f;
         f.path = "CDN/Data";
         f.file = "big.bin";
         f.content = std::string(4 * kLimit, 'z');  // its sections are small, the file is not
         f.preset = 1;
         pkg.files = {f};
         HttpServer server;
         build_cdn({pkg}).serve(server, "/cdn");
         TempDir tmp;
         RecordingApp app;
         limit_file_size();
         auto st = download_game(app, server.base_url() + "/cdn", (tmp / "game").string());
         return Outcome{error_of(st), unless(names_below(tmp / "game").empty(), "files were written")};
     }},
    {"repair_game_files", "Repair errors: Write Data/big.bin: File too large",
     [] {
         CdnLayout layout;
         add_unpacked(layout, {{"Data/big.bin", big(), {}}});
         HttpServer server;
         layout.serve(server, "/cdn");
         TempDir game;
         // A damaged copy is already present; the failed repair must keep it and leave nothing
         // beside it.
         write_file(game / "Data/big.bin", "damaged");
         RecordingApp app;
         limit_file_size();
         auto st = repair_game_files(app, server.base_url() + "/cdn", game.path().string(), {"Data/big.bin"});
         return Outcome{error_of(st), unless(read_file(game / "Data/big.bin") == "damaged", "the file changed") +
                                          unless(names_below(game.path()) == std::set<std::string>{"Data/big.bin"},
                                                 "files were left beside it")};
     }},
    {"download_mods", "write mod big.asi: File too large",
     [] {
         const std::vector<ListedMod> mods = {{"big.asi", big()}};
         HttpServer server;
         server.route("/mods/index.json", answer(200, mod_index_json(mods)));
         serve_files(server, "/mods", mods);
         TempDir game;
         RecordingApp app;
         limit_file_size();
         auto st = download_mods(app, server.base_url() + "/mods", "Server-One", game.path().string());
         // The mod folder for this server; names_below treats it as empty when it was never made.
         const fs::path folder = game / "MODS" / server_folder_name("Server-One");
         return Outcome{error_of(st), unless(names_below(folder).empty(), "files were written")};
     }},
    {"download_ruzevu_modules", "write big.dll: File too large",
     [] {
         const std::vector<ListedMod> modules = {{"big.dll", big()}};
         HttpServer server;
         server.route("/ruz/launcher-modules/modules.json", answer(200, module_manifest_json(modules)));
         serve_files(server, "/ruz/launcher-modules", modules);
         TempDir game;
         RecordingApp app;
         limit_file_size();
         auto st = download_ruzevu_modules(app, game.path().string(), server.base_url() + "/ruz");
         return Outcome{error_of(st), unless(names_below(game.path()).empty(), "files were written")};
     }},
    {"write_settings_file", "Failed to write ",
     [] {
         TempDir dir;
         const fs::path file = dir / "settings.json";
         write_file(file, "{}");
         limit_file_size();
         auto st = write_settings_file(file.string(), big());
         // The full text contains the file's path, so it is checked exactly here rather than
         // through error_start.
         return Outcome{error_of(st), unless(error_of(st) == "Failed to write " + file.string() + ": File too large",
                                             "not the command's own words") +
                                          unless(read_file(file) == "{}", "the file changed") +
                                          unless(names_below(dir.path()) == std::set<std::string>{"settings.json"},
                                                 "files were left beside it")};
     }},
    {"set_game_settings", "Failed to write UserSettings.xml: File too large",
     [] {
         TempDir dir;
         const fs::path file = dir / "UserSettings.xml";
         std::string doc = read_file(fs::path(SORVEL_TEST_DATA) / "game_settings" / "full.xml");
         // A comment the rewrite keeps makes the file larger than the limit.
         doc.insert(doc.find("<Settings"), "<!-- " + std::string(4 * kLimit, 'x') + " -->\n");
         write_file(file, doc);
         limit_file_size();
         auto st = set_game_settings_at(file, GameSettings{});
         return Outcome{error_of(st), unless(read_file(file) == doc, "the file changed") +
                                          unless(names_below(dir.path()) == std::set<std::string>{"UserSettings.xml"},
                                                 "files were left beside it")};
     }},
    {"remove_dxvk", "Restore backup failed: File too large",
     [] {
         TempDir game;
         write_file(game / "d3d9.dll", "dxvk's library");
         // The backup is larger than the limit, so restoring it fails; the installed library and
         // the backup must both stay.
         write_file(game / "d3d9.dll.bak", big());
         write_file(game / ".dxvk_installed", "");
         limit_file_size();
         auto st = remove_dxvk(game.path().string());
         return Outcome{error_of(st), unless(read_file(game / "d3d9.dll") == "dxvk's library", "d3d9.dll changed") +
                                          unless(fs::exists(game / "d3d9.dll.bak"), "the backup is gone")};
     }},
};

// Runs one case in the child and reports only through the exit code: 0 when the error starts as
// the row says, ends in "File too large", and nothing on disk is wrong.
[[noreturn]] void run_limited(const Case& c) {
    ignore_file_size_signal();  // as the launcher starts
    Outcome o = c.run();
    const bool fine = o.error.starts_with(c.error_start) && o.error.ends_with("File too large") && o.left_wrong.empty();
    // Both texts go to stderr, which gtest shows when the exit code is not the expected one.
    std::fprintf(stderr, "error: %s\n%s", o.error.c_str(), o.left_wrong.c_str());
    std::fflush(stderr);
    // _Exit runs no destructors and flushes no stdio buffers, hence the fflush above; the exit
    // code is exactly the one chosen here.
    std::_Exit(fine ? 0 : 1);
}

}  // namespace

TEST(FileSizeLimitDeathTest, EveryWriteFailsWithFileTooLargeAndTheProcessGoesOn) {
    // The threadsafe style starts each child by running this binary again, so no case inherits the
    // parent's state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each case must exit with code 0; another code or a signal fails only that case, which
        // the trace names.
        EXPECT_EXIT(run_limited(c), testing::ExitedWithCode(0), "");
    }
}
