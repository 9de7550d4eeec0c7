#include "commands/self_update.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "commands/service_settings.hpp"
#include "kit/fake_tools.hpp"
#include "kit/http_server.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A local update host that the update commands use for one test.
class UpdateHost {
public:
    UpdateHost() {
        set_update_host_for_tests(srv.base_url());
        forget_downloaded_update();
    }
    ~UpdateHost() { set_update_host_for_tests("https://127.0.0.1:1/not-used"); }
    void manifest(std::string body) { srv.route("/latest.json", answer(200, std::move(body))); }
    HttpServer srv;
};

std::string manifest(const std::string& version, const std::string& linux) {
    return R"({"version":")" + version + R"(","platforms":{"windows":{"exe":"Setup.exe"},"linux":)" + linux +
           R"(},"publishDate":"2025-03-01","productName":"SorvelLauncher"})";
}

std::string file_mode(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return "missing";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
    return buf;
}

std::string fake_tool_bytes() { return read_file(SORVEL_FAKE_TOOL); }

}  // namespace

TEST(SelfUpdate, ComparesVersionsAsNumbers) {
    struct Case {
        const char* offered;
        bool newer;
    };
    const Case cases[] = {
        {"1.4.1", true},  {"1.4.0", false},     {"1.4", false},      {"1.10.0", true},  {"2", true},
        {"v2.0.0", false}, {"1.4.0.9", false},  {"1.5.0-rc1", true}, {"1.4.1-beta", false},
        {"+1.+5", true},  {"1. 5.0", false},    {"", false},         {"1.3.99", false}, {"4294967296.0.0", false},
        {"4294967295", true}, {"1..5", false},  {"0.9.9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.offered, LAUNCHER_VERSION), c.newer) << c.offered;
}

TEST(SelfUpdate, OffersTheLinuxExecutableElseThePackageOfANewerRelease) {
    UpdateHost host;
    struct Case {
        std::string body;
        std::optional<std::string> exe;  // nullopt: no offer
    };
    const Case cases[] = {
        {manifest("1.5.0", R"({"appimage":"Sorvel-1.5.0.AppImage","deb":"sorvel_1.5.0.deb"})"), "Sorvel-1.5.0.AppImage"},
        {manifest("1.5.0", R"({"appimage":null,"deb":"sorvel_1.5.0.deb"})"), "sorvel_1.5.0.deb"},
        {manifest("1.5.0", R"({"deb":"sorvel_1.5.0.deb"})"), "sorvel_1.5.0.deb"},
        {manifest("1.5.0", "null"), std::nullopt},
        {manifest("1.5.0", "{}"), std::nullopt},
        {manifest("1.4.0", R"({"appimage":"same.AppImage"})"), std::nullopt},
        {manifest("1.3.0", R"({"appimage":"old.AppImage"})"), std::nullopt},
        // Arrays in field order, unknown keys skipped.
        {R"(["1.6", [null, ["a.AppImage", "b.deb"]], "d", "p"])", "a.AppImage"},
        {R"({"version":"1.5.0","channel":"beta","platforms":{"linux":{"appimage":"x","arm":1}},"publishDate":"d","productName":"p"})",
         "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        host.manifest(c.body);
        auto r = check_for_updates();
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(r->has_value(), c.exe.has_value());
        if (c.exe) {
            EXPECT_EQ((*r)->exe, *c.exe);
        }
    }
    host.manifest(manifest("1.5.0", R"({"appimage":"S.AppImage"})"));
    auto offer = check_for_updates();
    ASSERT_TRUE(offer.ok() && offer->has_value());
    EXPECT_EQ(update_info_json(**offer).dump(),
              R"({"version":"1.5.0","exe":"S.AppImage","publishDate":"2025-03-01","productName":"SorvelLauncher"})");
}

TEST(SelfUpdate, CheckFailuresUseTheirTemplates) {
    UpdateHost host;
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"({"version":"1.5.0","platforms":{"windows":{}},"publishDate":"d","productName":"p"})",
         "Failed to parse update info: missing field `exe`"},
        {R"({"version":"1.5.0","platforms":{},"productName":"p"})",
         "Failed to parse update info: missing field `publishDate`"},
        {R"({"version":"1.5.0","version":"1.6.0","platforms":{},"publishDate":"d","productName":"p"})",
         "Failed to parse update info: duplicate field `version`"},
        {R"({"version":1.5,"platforms":{},"publishDate":"d","productName":"p"})",
         "Failed to parse update info: invalid type: floating point `1.5`, expected a string"},
        {R"({"version":"1.5.0","platforms":"linux","publishDate":"d","productName":"p"})",
         "Failed to parse update info: invalid type: string \"linux\", expected struct UpdatePlatforms"},
        {R"({"version":"1.5.0","platforms":{"linux":{"appimage":7}},"publishDate":"d","productName":"p"})",
         "Failed to parse update info: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        host.manifest(c.body);
        auto r = check_for_updates();
        ASSERT_FALSE(r.ok()) << c.body;
        EXPECT_EQ(r.error(), c.error);
    }
    for (std::string bad : {"", "<html>", "{\"version\":\"1.5.0\"} trailing"}) {
        host.manifest(bad);
        auto r = check_for_updates();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("Failed to parse update info: ", 0), 0u) << r.error();
    }
    host.srv.route("/latest.json", answer(404, "nothing here"));
    EXPECT_EQ(check_for_updates().error(), "Server returned error: 404 Not Found");
    Reply cut = answer(200, manifest("1.5.0", R"({"appimage":"S"})"));
    cut.cut_after = 20;
    host.srv.route("/latest.json", cut);
    EXPECT_EQ(check_for_updates().error().rfind("Failed to parse update info: ", 0), 0u);

    set_update_host_for_tests("http://127.0.0.1:1");
    EXPECT_EQ(check_for_updates().error().rfind("Failed to fetch update info: ", 0), 0u);
}

TEST(SelfUpdate, DownloadsIntoAPrivateFolderUnderItsLastName) {
    UpdateHost host;
    TempDir tmp;
    EnvGuard env;
    env.set("TMPDIR", tmp.path().string());
    host.srv.route("/v1.5/Sorvel%20Launcher.AppImage", answer(200, "new bytes"));
    host.srv.route("/plain.AppImage", answer(200, "plain"));
    // A name a download would have had in the shared folder, taken first.
    fs::create_symlink("/etc/passwd", tmp / "plain.AppImage");

    auto path = download_update("v1.5/Sorvel Launcher.AppImage");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(host.srv.requests().back().target, "/v1.5/Sorvel%20Launcher.AppImage");
    fs::path saved(*path);
    EXPECT_EQ(saved.filename(), "Sorvel Launcher.AppImage");
    EXPECT_EQ(saved.parent_path().parent_path(), tmp.path());
    EXPECT_EQ(saved.parent_path().filename().string().rfind("sorvel-update-", 0), 0u);
    EXPECT_EQ(file_mode(saved.parent_path()), "0700");
    EXPECT_EQ(read_file(saved), "new bytes");
    EXPECT_EQ(downloaded_update(), saved);

    auto plain = download_update("plain.AppImage");
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(fs::path(*plain).parent_path(), saved.parent_path());  // one folder per launcher run
    EXPECT_EQ(read_file(*plain), "plain");
    EXPECT_TRUE(fs::is_symlink(tmp / "plain.AppImage"));
    EXPECT_EQ(downloaded_update(), fs::path(*plain));

    // Downloading again replaces the file.
    host.srv.route("/plain.AppImage", answer(200, "plain, again"));
    ASSERT_TRUE(download_update("plain.AppImage").ok());
    EXPECT_EQ(read_file(*plain), "plain, again");
    EXPECT_EQ(std::distance(fs::directory_iterator(saved.parent_path()), fs::directory_iterator()), 2);
}

TEST(SelfUpdate, DownloadRefusesNamesWithoutAFileNameAndReportsFailures) {
    UpdateHost host;
    TempDir tmp;
    EnvGuard env;
    env.set("TMPDIR", tmp.path().string());
    for (std::string name : std::vector<std::string>{"", ".", "..", "a/", "a/..", "../x.AppImage", "a/./b", std::string("a\0b", 3)}) {
        auto r = download_update(name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().rfind("Invalid installer name: ", 0), 0u) << r.error();
    }
    EXPECT_TRUE(host.srv.requests().empty());
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    EXPECT_EQ(download_update("missing.AppImage").error(), "Server returned error: 404 Not Found");
    Reply cut = answer(200, std::string(50000, 'x'));
    cut.cut_after = 100;
    host.srv.route("/cut.AppImage", cut);
    EXPECT_EQ(download_update("cut.AppImage").error().rfind("Failed to read download: ", 0), 0u);
    EXPECT_FALSE(downloaded_update());

    set_update_host_for_tests("http://127.0.0.1:1");
    EXPECT_EQ(download_update("x.AppImage").error().rfind("Failed to download update: ", 0), 0u);
}

TEST(SelfUpdate, InstallReplacesTheExecutableByRenameAndStartsIt) {
    UpdateHost host;
    FakeTools fakes(SORVEL_FAKE_BIN);
    TempDir tmp, app;
    EnvGuard env;
    env.set("TMPDIR", tmp.path().string());
    const fs::path exe = app / "sorvel-launcher";
    write_file(exe, "\x7f" "ELF the old launcher");
    fs::permissions(exe, fs::perms(0700));
    struct stat before;
    ASSERT_EQ(::stat(exe.c_str(), &before), 0);

    int exits = 0;
    auto schedule = [&]() -> Status {
        ++exits;
        return {};
    };
    EXPECT_EQ(install_downloaded_update(exe, schedule).error(), "Cannot stat installer: no update has been downloaded");

    const std::string payload = fake_tool_bytes();
    host.srv.route("/new.AppImage", answer(200, payload));
    auto saved = download_update("new.AppImage");
    ASSERT_TRUE(saved.ok()) << saved.error();
    fs::permissions(*saved, fs::perms(0600));

    auto st = install_downloaded_update(exe, schedule);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(read_file(exe), payload);
    EXPECT_EQ(file_mode(exe), "0755");
    EXPECT_EQ(file_mode(*saved), "0755");
    struct stat after;
    ASSERT_EQ(::stat(exe.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "written beside the old file and renamed over it";
    EXPECT_EQ(std::distance(fs::directory_iterator(app.path()), fs::directory_iterator()), 1);

    // The new executable ran, from its own path, without arguments.
    std::vector<FakeCall> calls;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        calls = fakes.calls();
        if (!calls.empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, "sorvel-launcher");
    EXPECT_TRUE(calls[0].args.empty());
}

TEST(SelfUpdate, InstallPutsOnlyExecutablesInPlaceAndKeepsTheOldOneOnFailure) {
    UpdateHost host;
    TempDir tmp, app;
    EnvGuard env;
    env.set("TMPDIR", tmp.path().string());
    const fs::path exe = app / "sorvel-launcher";
    const std::string old = "\x7f" "ELF the old launcher";
    write_file(exe, old);
    int exits = 0;
    auto schedule = [&]() -> Status {
        ++exits;
        return {};
    };

    // A Debian package is no executable.
    host.srv.route("/sorvel_1.5.0.deb", answer(200, "!<arch>\ndebian-binary   1700000000  0     0     100644  4  `\n2.0\n"));
    ASSERT_TRUE(download_update("sorvel_1.5.0.deb").ok());
    auto deb = install_downloaded_update(exe, schedule);
    ASSERT_FALSE(deb.ok());
    EXPECT_EQ(deb.error(),
              "Failed to replace current AppImage: the downloaded file is not an executable (ELF or AppImage): "
              "sorvel_1.5.0.deb");
    EXPECT_EQ(read_file(exe), old);

    // A write that fails half-way leaves the old executable whole and no
    // temporary file behind.
    host.srv.route("/big.AppImage", answer(200, "\x7f" "ELF" + std::string(1 << 20, 'z')));
    ASSERT_TRUE(download_update("big.AppImage").ok());
    rlimit saved_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_limit;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto big = install_downloaded_update(exe, schedule);
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().rfind("Failed to replace current AppImage: ", 0), 0u) << big.error();
    EXPECT_EQ(read_file(exe), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(app.path()), fs::directory_iterator()), 1);

    // An executable that cannot start is reported, and no exit is scheduled.
    host.srv.route("/broken.AppImage", answer(200, "\x7f" "ELF but nothing more"));
    ASSERT_TRUE(download_update("broken.AppImage").ok());
    auto broken = install_downloaded_update(exe, schedule);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().rfind("Failed to relaunch updated AppImage: ", 0), 0u) << broken.error();
    EXPECT_EQ(exits, 0);
}
