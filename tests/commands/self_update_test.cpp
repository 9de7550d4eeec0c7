#include "commands/self_update.hpp"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "commands/service_settings.hpp"
#include "kit/fake_tools.hpp"
#include "kit/http_server.hpp"
#include "kit/temp_dir.hpp"
#include "kit/write_fault.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A local update host that the update commands use for one test.
class UpdateHost {
public:
    // Points the update commands at this server and forgets any earlier download, so each test
    // starts with no downloaded update.
    UpdateHost() {
        set_update_host_for_tests(srv.base_url());
        forget_downloaded_update();
    }
    // Points the commands at port 1 on loopback, so later requests do not reach this server once
    // it is gone.
    ~UpdateHost() { set_update_host_for_tests("https://127.0.0.1:1/not-used"); }
    // Serves body as /latest.json, replacing any earlier route for it.
    void manifest(std::string body) { srv.route("/latest.json", answer(200, std::move(body))); }
    HttpServer srv;
};

// Splices linux in as raw JSON text, so "null" yields "linux":null and "{}" an empty object.
std::string manifest(const std::string& version, const std::string& linux) {
    return R"({"version":")" + version + R"(","platforms":{"windows":{"exe":"Setup.exe"},"linux":)" + linux +
           R"(},"publishDate":"2025-03-01","productName":"SorvelLauncher"})";
}

// Gives the permission bits as four octal digits, e.g. "0755", or "missing" when stat fails; the
// mask 07777 drops the file-type bits.
std::string file_mode(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return "missing";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
    return buf;
}

// A real executable of this machine.
std::string fake_tool_bytes() { return read_file(SORVEL_FAKE_TOOL); }

// Copies the header from the start of bytes; callers pass the real executable or copies of it,
// which are longer than the header.
ElfW(Ehdr) elf_header(const std::string& bytes) {
    ElfW(Ehdr) h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

// Returns a copy with value's raw bytes written at offset at in this machine's byte order, to
// corrupt one header field.
template <class T>
std::string with_value(std::string bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
}

// Where the first program header of `type` starts, and its index.
std::pair<std::size_t, std::size_t> program_header(const std::string& bytes, uint32_t type) {
    const auto h = elf_header(bytes);
    for (std::size_t i = 0; i < h.e_phnum; ++i) {
        ElfW(Phdr) ph;
        // Entries are taken as sizeof(Phdr) bytes apart from e_phoff.
        const std::size_t at = h.e_phoff + i * sizeof ph;
        std::memcpy(&ph, bytes.data() + at, sizeof ph);
        if (ph.p_type == type) return {at, i};
    }
    // The test is marked failed, and offset 0 with index 0 comes back.
    ADD_FAILURE() << "no program header of type " << type;
    return {0, 0};
}

// Returns 0 when stat fails, so a missing file differs from any file that was recorded.
ino_t inode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Only the names directly in dir, hidden ones included, so leftovers beside the launcher show up.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// This process adopts what its children leave when they end, so that a new
// launcher whose watcher has ended can still be waited for.
class Subreaper {
public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // Turns adoption off again, so later tests in this process do not adopt orphans.
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Holds the lock of a folder, as an install under way in another launcher does.
class FolderHeld {
public:
    // A non-blocking exclusive flock on the folder itself; it lasts until the destructor closes
    // the descriptor, and the expectation fails if someone already holds it.
    explicit FolderHeld(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~FolderHeld() { ::close(fd_); }

private:
    int fd_;
};

// Probes with the same non-blocking lock: failing to get it means someone else holds it, and a
// lock it does get is released by the close; a folder that cannot be opened counts as unlocked.
bool folder_is_locked(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

// The exact error an install returns while the app folder's lock is taken.
const std::string kBusy = "Failed to replace current AppImage: an update is already being installed";

// A launcher at "<app>/sorvel-launcher", a private temporary folder and a
// local update host.
struct Installed {
    UpdateHost host;
    TempDir tmp, app;
    EnvGuard env;
    // Built from app, which is declared earlier and so already exists when this member is
    // initialised.
    const fs::path exe = app / "sorvel-launcher";
    // Only the ELF magic followed by text, never run; tests compare it byte for byte.
    const std::string old = "\x7f" "ELF the old launcher";
    // Compared later to tell a file replaced by rename from the original left in place.
    ino_t inode = 0;
    // What the install scheduled: the watch of the new launcher.
    int scheduled = 0;
    std::shared_ptr<NewLauncherWatch> watch;

    // TMPDIR sends downloads into tmp; mode 0700 makes the old file executable, while a placed
    // launcher is later expected at 0755.
    Installed() {
        env.set("TMPDIR", tmp.path().string());
        write_file(exe, old);
        fs::permissions(exe, fs::perms(0700));
        inode = inode_of(exe);
    }
    // The scheduler counts its calls and keeps the last watch, then reports success; a refused
    // install must leave the count at 0.
    ExitScheduler schedule() {
        return [this](std::shared_ptr<NewLauncherWatch> w) -> Status {
            ++scheduled;
            watch = std::move(w);
            return {};
        };
    }
    // Downloads `payload` as the offered update.
    std::string offer(const std::string& payload, const std::string& name = "update.AppImage") {
        // On a failed download the test is marked failed and an empty path comes back.
        host.srv.route("/" + name, answer(200, payload));
        auto saved = download_update(name);
        EXPECT_TRUE(saved.ok()) << saved.error();
        return saved.ok() ? *saved : std::string();
    }
    // The old launcher in place, the same file as before, nothing beside it.
    void expect_old_in_place() const {
        // Same bytes and same inode mean the original file itself is in place, not a copy.
        EXPECT_EQ(read_file(exe), old);
        EXPECT_EQ(inode_of(exe), inode);
        EXPECT_EQ(names_in(app.path()), std::set<std::string>{"sorvel-launcher"});
    }
};

}  // namespace

TEST(SelfUpdate, ComparesVersionsAsNumbers) {
    struct Case {
        const char* offered;
        bool newer;
    };
    // The table fixes the edge cases: numeric rather than text order (1.10.0), a four-part version
    // not newer, a leading plus accepted but a space, an empty part or a "v" refused, and
    // 4294967296 as a part refused while 4294967295 is newer.
    const Case cases[] = {
        {"1.4.1", true},  {"1.4.0", false},     {"1.4", false},      {"1.10.0", true},  {"2", true},
        {"v2.0.0", false}, {"1.4.0.9", false},  {"1.5.0-rc1", true}, {"1.4.1-beta", false},
        {"+1.+5", true},  {"1. 5.0", false},    {"", false},         {"1.3.99", false}, {"4294967296.0.0", false},
        {"4294967295", true}, {"1..5", false},  {"0.9.9", false},
    };
    // Each offered version is compared against this launcher's own LAUNCHER_VERSION.
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.offered, LAUNCHER_VERSION), c.newer) << c.offered;
}

TEST(SelfUpdate, OffersTheLinuxExecutableElseThePackageOfANewerRelease) {
    UpdateHost host;
    struct Case {
        std::string body;
        std::optional<std::string> exe;  // nullopt: no offer
    };
    // The appimage name is preferred; a null or absent appimage falls back to deb; a null or empty
    // linux entry, or a version that is not newer, gives no offer.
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
    // One host serves every case; each manifest replaces the previous one before the check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        host.manifest(c.body);
        auto r = check_for_updates();
        ASSERT_TRUE(r.ok()) << r.error();
        // The result is ok with no value when there is nothing to offer, so both sides must agree
        // on whether an offer exists.
        ASSERT_EQ(r->has_value(), c.exe.has_value());
        if (c.exe) {
            EXPECT_EQ((*r)->exe, *c.exe);
        }
    }
    host.manifest(manifest("1.5.0", R"({"appimage":"S.AppImage"})"));
    auto offer = check_for_updates();
    ASSERT_TRUE(offer.ok() && offer->has_value());
    // The offer's JSON keeps version, exe, publishDate and productName in that order, with exe
    // taken from the linux entry, not the windows one.
    EXPECT_EQ(update_info_json(**offer).dump(),
              R"({"version":"1.5.0","exe":"S.AppImage","publishDate":"2025-03-01","productName":"SorvelLauncher"})");
}

TEST(SelfUpdate, CheckFailuresUseTheirTemplates) {
    UpdateHost host;
    struct Case {
        std::string body;
        std::string error;
    };
    // Each message names the missing, duplicate or mistyped field; the windows entry is checked
    // too and must carry exe.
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
    // Only the prefix is checked for empty, non-JSON and trailing-text bodies.
    for (std::string bad : {"", "<html>", "{\"version\":\"1.5.0\"} trailing"}) {
        host.manifest(bad);
        auto r = check_for_updates();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("Failed to parse update info: ", 0), 0u) << r.error();
    }
    host.srv.route("/latest.json", answer(404, "nothing here"));
    // A non-200 status gives its own message with the reason phrase, not a parse error.
    EXPECT_EQ(check_for_updates().error(), "Server returned error: 404 Not Found");
    Reply cut = answer(200, manifest("1.5.0", R"({"appimage":"S"})"));
    // The reply is cut short, so the error is a parse failure of the partial JSON, not a fetch
    // failure.
    cut.cut_after = 20;
    host.srv.route("/latest.json", cut);
    EXPECT_EQ(check_for_updates().error().rfind("Failed to parse update info: ", 0), 0u);

    // Nothing answers there, so the fetch itself fails, with a prefix of its own.
    set_update_host_for_tests("http://127.0.0.1:1");
    EXPECT_EQ(check_for_updates().error().rfind("Failed to fetch update info: ", 0), 0u);
}

TEST(SelfUpdate, DownloadsIntoAPrivateFolderUnderItsLastName) {
    UpdateHost host;
    TempDir tmp;
    EnvGuard env;
    env.set("TMPDIR", tmp.path().string());
    // The request target is percent-encoded (the space as %20), while the saved file keeps the
    // name's last part with its space.
    host.srv.route("/v1.5/Sorvel%20Launcher.AppImage", answer(200, "new bytes"));
    host.srv.route("/plain.AppImage", answer(200, "plain"));
    // A name a download would have had in the shared folder, taken first.
    fs::create_symlink("/etc/passwd", tmp / "plain.AppImage");

    auto path = download_update("v1.5/Sorvel Launcher.AppImage");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(host.srv.requests().back().target, "/v1.5/Sorvel%20Launcher.AppImage");
    fs::path saved(*path);
    EXPECT_EQ(saved.filename(), "Sorvel Launcher.AppImage");
    // Saved two levels below TMPDIR, in a folder starting with "sorvel-update-" and mode 0700,
    // never directly in TMPDIR, so the planted symlink is not followed.
    EXPECT_EQ(saved.parent_path().parent_path(), tmp.path());
    EXPECT_EQ(saved.parent_path().filename().string().rfind("sorvel-update-", 0), 0u);
    EXPECT_EQ(file_mode(saved.parent_path()), "0700");
    EXPECT_EQ(read_file(saved), "new bytes");
    EXPECT_EQ(downloaded_update(), saved);

    auto plain = download_update("plain.AppImage");
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(fs::path(*plain).parent_path(), saved.parent_path());  // one folder per launcher run
    EXPECT_EQ(read_file(*plain), "plain");
    // The planted link is left as it was.
    EXPECT_TRUE(fs::is_symlink(tmp / "plain.AppImage"));
    EXPECT_EQ(downloaded_update(), fs::path(*plain));

    // Downloading again replaces the file.
    host.srv.route("/plain.AppImage", answer(200, "plain, again"));
    ASSERT_TRUE(download_update("plain.AppImage").ok());
    EXPECT_EQ(read_file(*plain), "plain, again");
    // Only the two files: downloading a name again did not add a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(saved.parent_path()), fs::directory_iterator()), 2);
}

TEST(SelfUpdate, DownloadRefusesNamesWithoutAFileNameAndReportsFailures) {
    UpdateHost host;
    TempDir tmp;
    EnvGuard env;
    env.set("TMPDIR", tmp.path().string());
    // Empty, dot-only, trailing-slash and parent-step names, a "." part, and a name holding a NUL
    // byte (the 3-byte string) are refused before any request, and no folder is made.
    for (std::string name : std::vector<std::string>{"", ".", "..", "a/", "a/..", "../x.AppImage", "a/./b", std::string("a\0b", 3)}) {
        auto r = download_update(name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().rfind("Invalid installer name: ", 0), 0u) << r.error();
    }
    EXPECT_TRUE(host.srv.requests().empty());
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    // A path with no route gets 404 from the test server.
    EXPECT_EQ(download_update("missing.AppImage").error(), "Server returned error: 404 Not Found");
    Reply cut = answer(200, std::string(50000, 'x'));
    cut.cut_after = 100;
    host.srv.route("/cut.AppImage", cut);
    EXPECT_EQ(download_update("cut.AppImage").error().rfind("Failed to read download: ", 0), 0u);
    // No download succeeded in this process, so none is recorded.
    EXPECT_FALSE(downloaded_update());
    // An installer claiming more than any launcher is refused before its body is read.
    Reply huge = answer(200, "abc", {{"Content-Length", "999999999999"}});
    huge.cut_after = 2;
    host.srv.route("/huge.AppImage", huge);
    // The limit is 512 MiB, and the message gives it in bytes.
    EXPECT_EQ(download_update("huge.AppImage").error(),
              "Failed to read download: response body is larger than 536870912 bytes");
    // Neither left a partial file under the installer's name.
    for (const auto& folder : fs::directory_iterator(tmp.path()))
        EXPECT_TRUE(fs::is_empty(folder.path())) << folder.path();

    set_update_host_for_tests("http://127.0.0.1:1");
    // A connection failure has its own prefix, apart from a read failure.
    EXPECT_EQ(download_update("x.AppImage").error().rfind("Failed to download update: ", 0), 0u);
}

TEST(SelfUpdate, InstallRefusesAnythingButAWholeExecutableForThisMachine) {
    const std::string real = fake_tool_bytes();
    const auto h = elf_header(real);
    // The real tool must be over 64 KiB with its section headers after the first 64 KiB, so a 64
    // KiB prefix holds a whole ELF header but not the section table.
    ASSERT_GT(real.size(), 65536u);
    ASSERT_GT(h.e_shoff, 65536u) << "the section headers come last";
    const std::string size = std::to_string(real.size());
    const std::string whole = "the downloaded file is not a complete executable for this machine: ";
    // The expected messages follow this machine: word size, byte order and, below, the machine
    // type are read from the real executable's header.
    const bool wide = h.e_ident[EI_CLASS] == ELFCLASS64;
    const bool little = h.e_ident[EI_DATA] == ELFDATA2LSB;
    const auto [load_at, load_index] = program_header(real, PT_LOAD);
    ElfW(Phdr) load;
    std::memcpy(&load, real.data() + load_at, sizeof load);
    // File offsets of the p_offset and p_filesz fields of the first PT_LOAD entry, for the
    // wrapping and too-long segment cases.
    const std::size_t load_offset = load_at + offsetof(ElfW(Phdr), p_offset);
    const std::size_t load_size = load_at + offsetof(ElfW(Phdr), p_filesz);
    const std::string load_outside =
        whole + "its loadable segment " + std::to_string(load_index) + " lies outside the file (" + size + " bytes)";

    struct Case {
        const char* what;
        std::string payload;
        std::string error;
    };
    // Covers non-ELF input (a Debian package's ar archive), truncation, class, byte order, type
    // and ranges that must lie inside the file. With e_shnum 0 the section count is read from
    // sh_size of the first section header; on a 64-bit machine 2^58 headers of 64 bytes total
    // 2^64, which wraps to 0.
    std::vector<Case> cases = {
        {"a Debian package", "!<arch>\ndebian-binary   1700000000  0     0     100644  4  `\n2.0\n",
         "the downloaded file is not an executable (ELF or AppImage): update.AppImage"},
        {"the first 64 KiB of an executable", real.substr(0, 65536),
         whole + "its section header table lies outside the file (65536 bytes)"},
        {"cut inside the header", real.substr(0, 40),
         whole + "it ends inside its ELF header (40 of " + std::to_string(sizeof h) + " bytes)"},
        {"the magic alone", "\x7f" "ELF", whole + "it ends inside its ELF header (4 bytes)"},
        {"the other word size", with_value<uint8_t>(real, EI_CLASS, wide ? ELFCLASS32 : ELFCLASS64),
         whole + (wide ? "it is a 32-bit executable, this machine runs 64-bit programs"
                       : "it is a 64-bit executable, this machine runs 32-bit programs")},
        {"the other byte order", with_value<uint8_t>(real, EI_DATA, little ? ELFDATA2MSB : ELFDATA2LSB),
         whole + (little ? "it is a big-endian executable, this machine runs little-endian programs"
                         : "it is a little-endian executable, this machine runs big-endian programs")},
        {"an unknown class", with_value<uint8_t>(real, EI_CLASS, 7), whole + "its ELF class 7 is unknown"},
        {"an object file", with_value<uint16_t>(real, offsetof(ElfW(Ehdr), e_type), ET_REL),
         whole + "it is an ELF file of type 1, not an executable"},
        {"no program headers", with_value<uint16_t>(real, offsetof(ElfW(Ehdr), e_phnum), 0),
         whole + "it has no program headers"},
        // Offsets that wrap around when added to their sizes.
        {"program headers at the end of the address space",
         with_value<ElfW(Off)>(real, offsetof(ElfW(Ehdr), e_phoff), ~ElfW(Off){0} - 7),
         whole + "its program header table lies outside the file (" + size + " bytes)"},
        {"a section count in the first entry that wraps",
         with_value<ElfW(Xword)>(with_value<uint16_t>(real, offsetof(ElfW(Ehdr), e_shnum), 0),
                                 h.e_shoff + offsetof(ElfW(Shdr), sh_size),
                                 (ElfW(Xword){1} << (sizeof(ElfW(Xword)) * 8 - 6))),
         whole + "its section header table lies outside the file (" + size + " bytes)"},
        {"a loadable segment that wraps",
         with_value<ElfW(Xword)>(with_value<ElfW(Off)>(real, load_offset, ~ElfW(Off){0} - 15), load_size, 32),
         load_outside},
        {"a loadable segment one byte too long",
         with_value<ElfW(Xword)>(real, load_size, real.size() - load.p_offset + 1), load_outside},
    };
    // The other-machine case is added only on x86-64 or AArch64, the two names the message is
    // expected to give; it sets e_machine to s390.
    const std::pair<uint16_t, const char*> machines[] = {{EM_X86_64, "x86-64"}, {EM_AARCH64, "AArch64"}};
    for (auto [machine, name] : machines) {
        if (machine != h.e_machine) continue;
        cases.push_back({"another machine", with_value<uint16_t>(real, offsetof(ElfW(Ehdr), e_machine), EM_S390),
                         whole + "it is an executable for s390, this machine runs " + name + " programs"});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder per case; a refusal must keep the old bytes and inode and never call the
        // scheduler.
        Installed in;
        in.offer(c.payload);
        auto st = install_downloaded_update(in.exe, in.schedule());
        ASSERT_FALSE(st.ok());
        // Every refusal carries the "Failed to replace current AppImage: " prefix.
        EXPECT_EQ(st.error(), "Failed to replace current AppImage: " + c.error);
        in.expect_old_in_place();
        EXPECT_EQ(in.scheduled, 0);
    }
}

TEST(SelfUpdate, InstallReplacesTheExecutableByRenameStartsItAndDropsTheOldOneOnceItLives) {
    // The new launcher becomes this process's child once its watcher ends, so the waitpid at the
    // end can reap it.
    Subreaper adopts;
    FakeTools fakes(SORVEL_FAKE_BIN);
    fakes.hold("sorvel-launcher");  // the new launcher runs until it is ended
    Installed in;
    // Before any download, install fails at its first step.
    EXPECT_EQ(install_downloaded_update(in.exe, in.schedule()).error(),
              "Cannot stat installer: no update has been downloaded");

    const std::string payload = fake_tool_bytes();
    const std::string saved = in.offer(payload, "new.AppImage");
    // The download is set to 0600 to show that install sets 0755 on both the saved file and the
    // placed launcher.
    fs::permissions(saved, fs::perms(0600));
    auto st = install_downloaded_update(in.exe, in.schedule());
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_EQ(in.scheduled, 1);
    EXPECT_EQ(read_file(in.exe), payload);
    EXPECT_EQ(file_mode(in.exe), "0755");
    EXPECT_EQ(file_mode(saved), "0755");
    EXPECT_NE(inode_of(in.exe), in.inode) << "written beside the old file and renamed over it";
    // The old launcher waits beside it until the new one has lived through its first second.
    const fs::path kept = in.app / ".sorvel-launcher.previous";
    // Right after install, before lives(), the old file stays under the kept name with its
    // original inode.
    EXPECT_EQ(names_in(in.app.path()), (std::set<std::string>{".sorvel-launcher.previous", "sorvel-launcher"}));
    EXPECT_EQ(inode_of(kept), in.inode);

    // lives() waits through the first second and, as the new launcher is still running, deletes
    // the kept old file.
    EXPECT_TRUE(in.watch->lives());
    EXPECT_EQ(names_in(in.app.path()), std::set<std::string>{"sorvel-launcher"});
    EXPECT_EQ(read_file(in.exe), payload);

    // The new executable ran, from its own path, without arguments.
    std::vector<FakeCall> calls;
    // Polls every 20 ms for up to 30 s until the fake tool has recorded its call.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        calls = fakes.calls();
        if (!calls.empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, "sorvel-launcher");
    EXPECT_TRUE(calls[0].args.empty());
    // Its watcher has ended, and it runs on by itself.
    ASSERT_EQ(::kill(in.watch->pid(), SIGTERM), 0);
    int status = 0;
    // The wait works because the subreaper adopted the new launcher, and it shows the launcher
    // ended only by this SIGTERM.
    EXPECT_EQ(::waitpid(in.watch->pid(), &status, 0), in.watch->pid());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(SelfUpdate, ANewLauncherThatEndsAtOnceGivesTheOldOneBackAndThisOneRunsOn) {
    struct Case {
        const char* what;
        std::function<void(FakeTools&)> script;
        std::string ended;
    };
    // A signal, a nonzero status and status 0 all end within the first second, so each must give
    // the old launcher back.
    const Case cases[] = {
        {"crashes", [](FakeTools& f) { f.end_by_signal("sorvel-launcher", SIGSEGV); },
         "killed by signal 11, Segmentation fault"},
        {"fails", [](FakeTools& f) { f.answer("sorvel-launcher", "", 3, ""); }, "exit status 3"},
        {"ends well, but at once", [](FakeTools&) {}, "exit status 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTools fakes(SORVEL_FAKE_BIN);
        c.script(fakes);
        Installed in;
        in.offer(fake_tool_bytes());
        // Ample time for it to end, however busy the machine.
        auto st = install_downloaded_update(in.exe, in.schedule(), 120s);
        ASSERT_TRUE(st.ok()) << st.error();
        ASSERT_EQ(in.scheduled, 1);
        // Captures stderr around lives() to check the line it logs.
        testing::internal::CaptureStderr();
        const bool lived = in.watch->lives();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(lived) << "this launcher would end";
        in.expect_old_in_place();
        // The log gives how the new launcher ended, where the old one is back, and that this
        // launcher keeps running.
        EXPECT_NE(log.find("[UPDATE] the new launcher ended during its first second (" + c.ended +
                           "); the previous launcher is back at " + in.exe.string() + " and keeps running\n"),
                  std::string::npos)
            << log;
        // The new launcher was started exactly once.
        EXPECT_EQ(fakes.calls().size(), 1u);
    }

    // A whole executable that cannot be started (its program interpreter is
    // missing) is reported, and the old one put back.
    std::string real = fake_tool_bytes();
    const auto [interp_at, index] = program_header(real, PT_INTERP);
    ElfW(Phdr) interp;
    std::memcpy(&interp, real.data() + interp_at, sizeof interp);
    ASSERT_GT(interp.p_filesz, 2u);
    // PT_INTERP holds a NUL-terminated path; changing its last character names an interpreter that
    // does not exist, so the ELF checks pass but exec fails with ENOENT.
    real[interp.p_offset + interp.p_filesz - 2] = '\x01';
    Installed in;
    in.offer(real);
    auto st = install_downloaded_update(in.exe, in.schedule());
    // The start failure is reported before anything is scheduled, and the old file is restored.
    EXPECT_EQ(st.error(), "Failed to relaunch updated AppImage: No such file or directory");
    in.expect_old_in_place();
    EXPECT_EQ(in.scheduled, 0);
}

TEST(SelfUpdate, AnInstallWhileOneIsUnderWayIsRefusedAndTheOldLauncherComesBack) {
    // A double click on "Install", the clicks 100 ms apart or at once, with an
    // update that ends with status 1 after half a second.
    for (auto apart : {100ms, 0ms}) {
        SCOPED_TRACE(std::to_string(apart.count()) + " ms apart");
        Installed in;
        // Read by the update runner when it runs as the new launcher.
        in.env.set("SORVEL_TEST_LAUNCHER", "fail");
        in.offer(read_file(SORVEL_UPDATE_RUNNER));
        std::mutex m;
        std::vector<std::shared_ptr<NewLauncherWatch>> watches;
        // Both installs share this scheduler from two threads, so the vector is guarded by the
        // mutex.
        ExitScheduler schedule = [&](std::shared_ptr<NewLauncherWatch> w) -> Status {
            std::lock_guard lk(m);
            watches.push_back(std::move(w));
            return {};
        };
        Status first, second;
        std::thread click([&] { first = install_downloaded_update(in.exe, schedule, 120s); });
        std::this_thread::sleep_for(apart);
        second = install_downloaded_update(in.exe, schedule, 120s);
        click.join();

        // Only one install gets to schedule; the other gets kBusy, whichever thread ran first.
        ASSERT_EQ(watches.size(), 1u);
        ASSERT_NE(first.ok(), second.ok());
        EXPECT_EQ((first.ok() ? second : first).error(), kBusy);
        testing::internal::CaptureStderr();
        // Once lives() returns false the old launcher is back and the folder is free again, which
        // the retry below needs.
        EXPECT_FALSE(watches[0]->lives());
        const std::string log = testing::internal::GetCapturedStderr();
        in.expect_old_in_place();
        EXPECT_NE(log.find("(exit status 1); the previous launcher is back at " + in.exe.string()), std::string::npos)
            << log;

        // Once the old one is back, this launcher may try again.
        testing::internal::CaptureStderr();
        auto again = install_downloaded_update(in.exe, schedule, 120s);
        ASSERT_TRUE(again.ok()) << again.error();
        ASSERT_EQ(watches.size(), 2u);
        EXPECT_FALSE(watches[1]->lives());
        // Drops the retry's captured log unchecked.
        testing::internal::GetCapturedStderr();
        in.expect_old_in_place();
    }
}

TEST(SelfUpdate, AWriteErrorWhenTheNewLauncherIsPlacedKeepsTheOldOne) {
    // A deferred write error (a network file system, a full quota) shows at
    // the flush or at the close of the new file.
    struct Case {
        const char* what;
        int flush_err, close_err;
    };
    const Case cases[] = {{"at the flush", EIO, 0}, {"at the close", 0, EIO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installed in;
        in.offer(fake_tool_bytes());
        // Makes the flush or the close of the new file for in.exe fail with EIO; the message is
        // the system's text for EIO.
        WriteFault fault(in.exe, c.flush_err, c.close_err);
        auto st = install_downloaded_update(in.exe, in.schedule());
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "Failed to replace current AppImage: Input/output error");
        in.expect_old_in_place();
        EXPECT_EQ(in.scheduled, 0);
        EXPECT_FALSE(folder_is_locked(in.app.path())) << "the watcher has let go";
    }
}

TEST(SelfUpdate, AWatchUnderWayInAnotherLauncherHoldsOffAnInstallAndTheStartUpsCleanUp) {
    Installed in;
    in.offer(fake_tool_bytes());
    const fs::path kept = in.app / ".sorvel-launcher.previous";
    // Copies of writers that died (no such process), of the launcher, of the
    // kept file, and of some other file in the same folder.
    const fs::path dead_temp = in.app / ".sorvel-launcher.2147483646-0.tmp";
    // The kept file's temporaries start with two dots: their own dot before the
    // ".sorvel-launcher.previous" name.
    const fs::path dead_kept_temp = in.app / "..sorvel-launcher.previous.2147483646-1.tmp";
    // A different base name, so the clean-up must leave it.
    const fs::path not_ours = in.app / ".sorvel-launcher-notes.2147483646-2.tmp";
    write_file(kept, "the launcher before");
    write_file(dead_temp, "half a launcher");
    write_file(dead_kept_temp, "half a launcher before");
    write_file(not_ours, "notes");
    {
        // While another holder has the folder, install returns kBusy and drop_kept_launcher leaves
        // the kept file and the dead temporaries alone.
        FolderHeld watch(in.app.path());
        EXPECT_EQ(install_downloaded_update(in.exe, in.schedule()).error(), kBusy);
        EXPECT_EQ(in.scheduled, 0);
        drop_kept_launcher(in.exe);
        EXPECT_EQ(read_file(kept), "the launcher before");
        EXPECT_TRUE(fs::exists(dead_temp));
    }
    drop_kept_launcher(in.exe);  // the next start, once that watch is over
    // With the folder free, the clean-up removed the kept copy and both dead temporaries but not
    // this file.
    EXPECT_EQ(read_file(not_ours), "notes");
    fs::remove(not_ours);
    in.expect_old_in_place();
    drop_kept_launcher(in.exe);  // and one with nothing to do
    in.expect_old_in_place();
}

TEST(SelfUpdate, AKillAtAnyMomentOfTheInstallLeavesAWholeLauncherAndTheNextStartNoKeptCopy) {
    // Real launchers (tests/fakes/update_runner.cpp): the old one installs
    // the new one and is killed with SIGKILL at a moment of its install; the
    // new one ends with status 1 after half a second, or runs on.
    const std::string runner = read_file(SORVEL_UPDATE_RUNNER);
    // Both start with the runner's bytes, so each runs as the runner, and the appended text tells
    // old from new.
    const std::string old_bytes = runner + "the old launcher";
    const std::string new_bytes = runner + "the new launcher";
    // Kill moments from 0 to 3 s, dense at the start, so they fall all over the install and the
    // 2.5 s first second.
    const int moments_ms[] = {0,   1,   2,   4,   7,   10,  15,  20,   30,   45,   70,
                              100, 150, 250, 400, 550, 700, 850, 1000, 1150, 1400, 3000};

    // One independent install with its own folders, reaper process and list of faults.
    struct Run {
        std::string update;
        int kill_ms = 0;
        TempDir dir;
        fs::path app, exe, marker;
        pid_t reaper = -1;
        std::vector<std::string> faults;
        int status = -1;  // the old launcher's, as its reaper saw it
    };
    // Polls every 1 ms for up to 60 s.
    auto wait_until = [](auto done) {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    auto play = [&](Run& r) {
        auto fault = [&](const std::string& what) { r.faults.push_back(what); };
        // The launcher writes its pid to the marker when its install begins; until then there is
        // nothing to kill.
        if (!wait_until([&] { return fs::exists(r.marker); })) return fault("the install did not begin");
        const pid_t launcher = std::stoi(read_file(r.marker));
        std::this_thread::sleep_for(std::chrono::milliseconds(r.kill_ms));
        ::kill(launcher, SIGKILL);
        // Once the old launcher is gone and no watch holds the folder, what
        // is on disk stays so.
        if (!wait_until([&] { return ::kill(launcher, 0) != 0 && !folder_is_locked(r.app); }))
            return fault("the watch did not end");
        const std::string now = read_file(r.exe);
        // Acceptable: the old bytes, or the new bytes only when the update is one that lives.
        if (now != old_bytes && (r.update == "fail" || now != new_bytes))
            fault("the launcher's file is neither the old launcher nor a new one that lives (" +
                  std::to_string(now.size()) + " bytes)");
        const fs::path kept = r.app / ".sorvel-launcher.previous";
        // A kept file is tolerated only when it and the launcher both hold the old bytes.
        if (fs::exists(kept) && (read_file(kept) != old_bytes || now != old_bytes))
            fault("a kept file other than the old launcher beside it");
        auto names = names_in(r.app);
        names.erase(".sorvel-launcher.previous");
        if (names != std::set<std::string>{"sorvel-launcher"}) fault("other files beside the launcher");
        // The next start: a working launcher, which drops a kept copy.
        proc::Options o;
        o.env = {{"SORVEL_TEST_LAUNCHER", "start"}};
        // Runs the launcher file as the next start, which must drop a kept copy without changing
        // the launcher.
        auto next = proc::run(r.exe.string(), {}, o);
        if (!next || !next->status.success()) fault("the next start of the launcher failed");
        if (names_in(r.app) != std::set<std::string>{"sorvel-launcher"}) fault("a kept copy after the next start");
        if (read_file(r.exe) != now) fault("the next start changed the launcher");
        // A new launcher that runs on is ended; then nothing is left.
        std::ifstream pids(r.dir / "pids");
        // Ends every launcher listed in the pids file, so the reaper can exit.
        for (pid_t p; pids >> p;) ::kill(p, SIGTERM);
        if (!wait_until([&] {
                int st = 0;
                // The reaper reports the old launcher's end as its own exit status, read here; a
                // kill shows as 128 plus SIGKILL.
                if (::waitpid(r.reaper, &st, WNOHANG) != r.reaper) return false;
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return true;
            })) {
            ::kill(r.reaper, SIGKILL);
            ::waitpid(r.reaper, nullptr, 0);
            return fault("processes were left running");
        }
        // Killed, or ended by itself: with 0 once the new one lived, with 4
        // when it ran on after the new one ended.
        if (r.status != 128 + SIGKILL && r.status != (r.update == "fail" ? 4 : 0))
            fault("the old launcher ended with " + std::to_string(r.status));
    };

    // "fail" makes the new launcher end with status 1; "hold" keeps it running until it is ended.
    for (const std::string update : {"fail", "hold"}) {
        std::vector<std::unique_ptr<Run>> runs;
        for (int ms : moments_ms) {
            auto r = std::make_unique<Run>();
            r->update = update;
            r->kill_ms = ms;
            r->app = r->dir / "app";
            r->exe = r->app / "sorvel-launcher";
            r->marker = r->dir / "installing";
            fs::create_directories(r->dir / "tmp");
            write_file(r->exe, old_bytes);
            fs::permissions(r->exe, fs::perms(0755));
            write_file(r->dir / "update.AppImage", new_bytes);
            runs.push_back(std::move(r));
        }
        // Each run's clock starts with its launcher.
        std::vector<std::thread> players;
        for (auto& r : runs) {
            proc::Options o;
            // A first second of 2.5 s: the failing launcher's half second
            // then falls within it even while its start is slow.
            o.env = {{"TMPDIR", (r->dir / "tmp").string()},
                     {"SORVEL_TEST_FIRST_SECOND_MS", "2500"},
                     {"SORVEL_TEST_LAUNCHER", update},
                     {"SORVEL_TEST_LAUNCHER_PIDS", (r->dir / "pids").string()}};
            // The runner in reaper mode starts the old launcher with "install", the update's path
            // and the marker; each run's player thread starts right after its spawn.
            auto reaper = proc::spawn(SORVEL_UPDATE_RUNNER,
                                      {"reaper", r->exe.string(), "install", (r->dir / "update.AppImage").string(),
                                       r->marker.string()},
                                      o);
            if (!reaper.ok()) {
                r->faults.push_back("cannot start: " + reaper.error());
                continue;
            }
            r->reaper = reaper->pid();
            players.emplace_back(play, std::ref(*r));
        }
        for (auto& t : players) t.join();
        // Failures are reported once every player has ended, each with the kind of update and the
        // kill moment.
        for (const auto& r : runs)
            for (const auto& f : r->faults)
                ADD_FAILURE() << "update that " << (r->update == "fail" ? "fails" : "lives") << ", killed at "
                              << r->kill_ms << " ms: " << f;
    }
}
