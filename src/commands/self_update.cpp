#include "commands/self_update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/launcher_paths.hpp"
#include "commands/service_settings.hpp"
#include "commands/update_watch.hpp"
#include "common/atomic_write.hpp"
#include "common/body_file.hpp"
#include "common/charset.hpp"
#include "common/elf_image.hpp"
#include "common/http_client.hpp"
#include "common/io_context.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace update_watch;
using J = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kManifestTimeout = 10s;
constexpr auto kDownloadTimeout = 300s;
// An installer is some tens of MiB; a longer body is not read further.
constexpr uint64_t kMaxUpdateBytes = uint64_t{512} << 20;

std::string os_error(int err) { return std::system_category().message(err); }

// ---- manifest ----

constexpr RecordField kManifestFields[] = {{"version"}, {"platforms"}, {"publishDate"}, {"productName"}};
constexpr RecordField kPlatformFields[] = {{"windows"}, {"linux"}};
constexpr RecordField kWindowsFields[] = {{"exe"}};
constexpr RecordField kLinuxFields[] = {{"appimage"}, {"deb"}};

Result<std::optional<LatestJsonRemote::Windows>> read_windows(const J* v) {
    if (!v) return std::optional<LatestJsonRemote::Windows>();
    auto f = read_record(*v, kWindowsFields, "UpdatePlatformWindows");
    if (!f) return Err(f.error());
    auto exe = required_text((*f)[0], "exe");
    if (!exe) return Err(exe.error());
    return std::optional<LatestJsonRemote::Windows>(LatestJsonRemote::Windows{std::move(*exe)});
}

Result<std::optional<LatestJsonRemote::Linux>> read_linux(const J* v) {
    if (!v) return std::optional<LatestJsonRemote::Linux>();
    auto f = read_record(*v, kLinuxFields, "UpdatePlatformLinux");
    if (!f) return Err(f.error());
    auto appimage = optional_text((*f)[0]);
    if (!appimage) return Err(appimage.error());
    auto deb = optional_text((*f)[1]);
    if (!deb) return Err(deb.error());
    return std::optional<LatestJsonRemote::Linux>(LatestJsonRemote::Linux{std::move(*appimage), std::move(*deb)});
}

// ---- versions ----

uint32_t version_piece(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return v;
}

std::array<uint32_t, 3> version_numbers(std::string_view v) {
    std::array<uint32_t, 3> out{0, 0, 0};
    std::size_t i = 0, start = 0;
    for (;;) {
        std::size_t dot = v.find('.', start);
        std::string_view piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (i < 3) out[i++] = version_piece(piece);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// ---- the downloaded file ----

struct UpdateDownload {
    std::mutex m;
    std::optional<fs::path> folder;     // private folder of this process
    std::optional<fs::path> installer;  // the last file saved in it
};

UpdateDownload& UPDATE_DOWNLOAD() {
    static UpdateDownload d;
    return d;
}

// Reads `exeName` as "/"-separated parts: the URL path (each part
// percent-encoded) and the file name (the last part).
Result<std::pair<std::string, std::string>> installer_location(const std::string& exe_name) {
    auto refuse = [&] { return Err("Invalid installer name: \"" + exe_name + "\""); };
    if (exe_name.find('\0') != std::string::npos) return refuse();
    std::string url_path, last;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = exe_name.find('/', start);
        std::string_view part = std::string_view(exe_name).substr(
            start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "." || part == "..") return refuse();
        url_path += percent_encode(part, [](unsigned char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '_' || c == '~';
        });
        last = std::string(part);
        if (slash == std::string::npos) break;
        url_path += '/';
        start = slash + 1;
    }
    if (last.empty()) return refuse();
    return std::make_pair(std::move(url_path), std::move(last));
}

fs::path temp_root() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? fs::path(t) : fs::path("/tmp");
}

// A folder only this user can enter, made by mkdtemp: no name another user
// can guess or take first, no link followed.
Result<fs::path> private_folder(UpdateDownload& d) {
    if (d.folder) {
        struct stat st;
        if (::lstat(d.folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0)
            return *d.folder;
        d.folder.reset();
    }
    std::string tmpl = (temp_root() / "sorvel-update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return Err(os_error(errno));
    d.folder = fs::path(tmpl);
    return *d.folder;
}

using Fd = UniqueFd;

// Copies what is left to read of `in` into `out`.
Status copy_into(int in, AtomicFile& out) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(os_error(errno));
        }
        if (n == 0) return {};
        if (auto st = out.write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) return st;
    }
}

// Refuses a file that is not a whole executable for this machine.
Status check_installer(int fd, const fs::path& installer) {
    auto machine = running_machine();
    if (!machine) return Err(machine.error());
    auto verdict = check_elf_executable(fd, *machine);
    if (!verdict) return Err(verdict.error());
    switch (verdict->kind) {
        case ElfCheck::whole: return {};
        case ElfCheck::not_elf:
            return Err("the downloaded file is not an executable (ELF or AppImage): " + installer.filename().string());
        case ElfCheck::broken: break;
    }
    return Err("the downloaded file is not a complete executable for this machine: " + verdict->why);
}

// Where the old executable waits while the new one starts.
fs::path kept_path(const fs::path& exe) { return exe.parent_path() / ("." + exe.filename().string() + ".previous"); }

fs::path folder_of(const fs::path& exe) {
    fs::path p = exe.parent_path();
    return p.empty() ? fs::path(".") : p;
}

// The lock of the launcher's folder, held by an install and then by its
// watcher until the new launcher has lived through its first second or the
// old one is back. A second install, and a start-up's removal of the kept
// file, step back while it is held; neither waits. A lock on the folder
// itself leaves no file behind.
struct FolderLock {
    Fd fd;
    bool busy = false;
};

FolderLock lock_folder(const fs::path& folder) {
    FolderLock l;
    l.fd = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (l.fd.get() < 0) return l;  // no lock to take: the writes below meet what is wrong
    int rc;
    do {
        rc = ::flock(l.fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        l.busy = errno == EWOULDBLOCK;
        l.fd.reset();  // a file system without locks: this launcher's own claim still holds
    }
    return l;
}

// A second name for the old executable, so that it outlives the rename of the
// new one over it: a hard link, or a copy where the file system has none.
// None when there is no old file. One left by an install that was cut short
// goes first: the folder's lock is held, so no watch is under way.
Result<std::optional<fs::path>> keep_old(const fs::path& exe) {
    const fs::path kept = kept_path(exe);
    if (::unlink(kept.c_str()) != 0 && errno != ENOENT) return Err(os_error(errno));
    if (::link(exe.c_str(), kept.c_str()) == 0) return std::optional<fs::path>(kept);
    if (errno == ENOENT) return std::optional<fs::path>();
    Fd in(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return Err(os_error(errno));
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return Err(os_error(errno));
    auto out = AtomicFile::create(kept);
    if (!out) return Err(out.error());
    if (auto r = out->set_mode(st.st_mode & 07777); !r) return Err(r.error());
    if (auto r = copy_into(in.get(), *out); !r) return Err(r.error());
    if (auto r = out->commit(); !r) return Err(r.error());
    return std::optional<fs::path>(kept);
}

// The new executable, written beside the old one but not yet named, and the
// old one's second name.
struct Replacement {
    AtomicFile file;
    std::optional<fs::path> kept;
};

// Checks the installer and writes it beside `exe`, so the old executable
// stays whole until the new one is complete; keeps the old one under a
// second name.
Result<Replacement> prepare_replacement(const fs::path& exe, const fs::path& installer, unsigned mode) {
    Fd in(::open(installer.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return Err(os_error(errno));
    if (auto st = check_installer(in.get(), installer); !st) return Err(st.error());
    auto out = AtomicFile::create(exe);
    if (!out) return Err(out.error());
    if (auto st = out->set_mode(mode); !st) return Err(st.error());
    if (auto st = copy_into(in.get(), *out); !st) return Err(st.error());
    auto kept = keep_old(exe);
    if (!kept) return Err("cannot keep the old executable: " + kept.error());
    return Replacement{std::move(*out), std::move(*kept)};
}

void drop(const std::optional<fs::path>& kept) {
    if (kept) ::unlink(kept->c_str());
}

void log_update(const std::string& text) { io::write_diagnostics("[UPDATE] " + text + "\n"); }

}  // namespace

nlohmann::ordered_json update_info_json(const UpdateInfo& info) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = info.version;
    j["exe"] = info.exe;
    j["publishDate"] = info.publish_date;
    j["productName"] = info.product_name;
    return j;
}

Result<LatestJsonRemote> parse_update_manifest(std::string_view text) {
    auto doc = parse_json_strict(text);
    if (!doc) return Err(doc.error());
    auto f = read_record(*doc, kManifestFields, "LatestJsonRemote");
    if (!f) return Err(f.error());
    LatestJsonRemote m;
    auto version = required_text((*f)[0], "version");
    if (!version) return Err(version.error());
    m.version = std::move(*version);
    if (!(*f)[1]) return Err("missing field `platforms`");
    auto p = read_record(*(*f)[1], kPlatformFields, "UpdatePlatforms");
    if (!p) return Err(p.error());
    auto windows = read_windows((*p)[0]);
    if (!windows) return Err(windows.error());
    m.windows = std::move(*windows);
    auto linux = read_linux((*p)[1]);
    if (!linux) return Err(linux.error());
    m.linux = std::move(*linux);
    auto date = required_text((*f)[2], "publishDate");
    if (!date) return Err(date.error());
    m.publish_date = std::move(*date);
    auto product = required_text((*f)[3], "productName");
    if (!product) return Err(product.error());
    m.product_name = std::move(*product);
    return m;
}

bool is_newer_version(std::string_view offered, std::string_view own) {
    return version_numbers(offered) > version_numbers(own);
}

std::optional<UpdateInfo> update_offer(const LatestJsonRemote& m, std::string_view own_version) {
    std::optional<std::string> file;
    if (m.linux && m.linux->appimage)
        file = m.linux->appimage;
    else if (m.linux && m.linux->deb)
        file = m.linux->deb;
    if (!file || !is_newer_version(m.version, own_version)) return std::nullopt;
    return UpdateInfo{m.version, *file, m.publish_date, m.product_name};
}

Result<std::optional<UpdateInfo>> check_for_updates() {
    http::ClientOptions o;
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kManifestTimeout);
    auto c = http::Client::build(std::move(o));
    if (!c) return Err("Failed to create HTTP client: " + c.error());
    auto r = (*c)->get(update_host_base() + "/latest.json", http::kMaxRecordAnswerBytes);
    if (!r) return Err("Failed to fetch update info: " + r.error());
    if (!r->success()) return Err("Server returned error: " + r->status_text());
    auto body = r->bytes();
    if (!body) return Err("Failed to parse update info: " + body.error());
    auto manifest = parse_update_manifest(*body);
    if (!manifest) return Err("Failed to parse update info: " + manifest.error());
    return update_offer(*manifest, LAUNCHER_VERSION);
}

Result<std::string> download_update(const std::string& exe_name) {
    auto where = installer_location(exe_name);
    if (!where) return Err(where.error());
    http::ClientOptions o;
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout);
    auto c = http::Client::build(std::move(o));
    if (!c) return Err("Failed to create HTTP client: " + c.error());

    auto& d = UPDATE_DOWNLOAD();
    fs::path target;
    {
        std::lock_guard lk(d.m);
        auto folder = private_folder(d);
        if (!folder) return Err("Failed to save installer: " + folder.error());
        target = *folder / where->second;
    }

    // The body goes straight to an unnamed file beside the target; only a
    // whole, successful answer takes the target's name.
    BodyFile out(target);
    http::Request req;
    req.url = update_host_base() + "/" + where->first;
    req.body_sink = out.sink();
    req.max_body_bytes = kMaxUpdateBytes;
    auto r = (*c)->send(req);
    if (!r) return Err("Failed to download update: " + r.error());
    if (!r->success()) return Err("Server returned error: " + r->status_text());
    if (out.write_error()) return Err("Failed to save installer: " + *out.write_error());
    if (r->body_error) return Err("Failed to read download: " + *r->body_error);
    // Not reached: start ran for this answer.
    if (!out.taken()) return Err("Server returned error: " + r->status_text());
    std::lock_guard lk(d.m);
    if (auto st = out.commit(); !st) return Err("Failed to save installer: " + st.error());
    d.installer = target;
    return charset::to_valid_utf8(target.string());
}

std::optional<fs::path> downloaded_update() {
    auto& d = UPDATE_DOWNLOAD();
    std::lock_guard lk(d.m);
    return d.installer;
}

void forget_downloaded_update() {
    auto& d = UPDATE_DOWNLOAD();
    std::lock_guard lk(d.m);
    d.installer.reset();
}

// This launcher's one install at a time: held from the start of an install
// until it fails or its watch has answered.
class InstallClaim {
public:
    InstallClaim() : held_(!busy().exchange(true)) {}
    ~InstallClaim() {
        if (held_) busy().store(false);
    }
    InstallClaim(const InstallClaim&) = delete;
    InstallClaim& operator=(const InstallClaim&) = delete;
    bool held() const { return held_; }

private:
    static std::atomic<bool>& busy() {
        static std::atomic<bool> b{false};
        return b;
    }
    bool held_;
};

NewLauncherWatch::NewLauncherWatch(fs::path exe, pid_t watcher, pid_t launcher, int answers,
                                   std::chrono::steady_clock::duration span, std::unique_ptr<InstallClaim> claim)
    : exe_(std::move(exe)),
      watcher_(watcher),
      launcher_(launcher),
      answers_(answers),
      // Room for a busy machine: the watcher answers as soon as the second is over.
      deadline_(std::chrono::steady_clock::now() + span + std::chrono::minutes(1)),
      claim_(std::move(claim)) {}

NewLauncherWatch::~NewLauncherWatch() {
    if (!lives_) answer();
    if (answers_ >= 0) ::close(answers_);
}

bool NewLauncherWatch::lives() { return lives_ ? *lives_ : answer(); }

bool NewLauncherWatch::answer() {
    auto r = next_report(answers_, deadline_);
    reap(watcher_, r.has_value());  // it ends right after its answer
    lives_ = r && r->kind == WatchReport::lives;
    if (!r) {
        log_update("the watch of the new launcher gave no answer; this launcher keeps running");
    } else if (!*lives_) {
        std::string line =
            "the new launcher ended during its first second (" +
            (r->status_known ? how_it_ended(r->status) : std::string("its status is unknown")) + ")";
        if (r->back_error != 0)
            line += "; putting the previous launcher back at " + exe_.string() + " failed: " + os_error(r->back_error);
        else
            line += "; the previous launcher is back at " + exe_.string() + " and keeps running";
        log_update(line);
    }
    claim_.reset();
    return *lives_;
}

namespace {

struct ExitThread {
    std::mutex m;
    std::thread thread;
    ~ExitThread() {
        if (thread.joinable()) thread.join();
    }
};

ExitThread& EXIT_THREAD() {
    static ExitThread t;
    return t;
}

}  // namespace

ExitScheduler exit_after_one_second(std::shared_ptr<AppHandle> app) {
    return [app](std::shared_ptr<NewLauncherWatch> watch) -> Status {
        auto& t = EXIT_THREAD();
        std::lock_guard lk(t.m);
        // The one before has answered (an install waits for that), so it
        // has ended or is about to.
        if (t.thread.joinable()) t.thread.join();
        try {
            t.thread = std::thread([app, watch = std::move(watch)]() mutable {
                if (watch->lives()) app->exit(0);
                watch.reset();
            });
        } catch (const std::system_error& e) {
            return Err(std::string("Failed to schedule the launcher's exit: ") + e.what());
        }
        return {};
    };
}

void join_exit_thread() {
    auto& t = EXIT_THREAD();
    std::lock_guard lk(t.m);
    if (t.thread.joinable()) t.thread.join();
}

Status install_update(const ExitScheduler& schedule_exit) {
    auto exe = current_exe_path();
    if (!exe) return Err("Cannot determine current executable path: " + exe.error());
    return install_downloaded_update(*exe, schedule_exit);
}

Status install_downloaded_update(const fs::path& exe, const ExitScheduler& schedule_exit,
                                 std::chrono::steady_clock::duration first_second) {
    const std::string busy = "Failed to replace current AppImage: an update is already being installed";
    auto claim = std::make_unique<InstallClaim>();
    if (!claim->held()) return Err(busy);
    auto installer = downloaded_update();
    if (!installer) return Err("Cannot stat installer: no update has been downloaded");
    struct stat st;
    if (::stat(installer->c_str(), &st) != 0) return Err("Cannot stat installer: " + os_error(errno));
    unsigned mode = (st.st_mode & 07777) | 0755;
    if (::chmod(installer->c_str(), mode) != 0) return Err("Cannot chmod installer: " + os_error(errno));

    FolderLock lock = lock_folder(folder_of(exe));
    if (lock.busy) return Err(busy);
    const auto old_exe = file_id(exe);
    auto prepared = prepare_replacement(exe, *installer, mode);
    if (!prepared) return Err("Failed to replace current AppImage: " + prepared.error());

    WatchPlan plan;
    plan.exe = exe.string();
    plan.has_kept = prepared->kept.has_value();
    if (plan.has_kept) plan.kept = prepared->kept->string();
    plan.old_exe = old_exe.value_or(FileId{});
    for (char** e = environ; e && *e; ++e) plan.env_store.emplace_back(*e);
    for (auto& e : plan.env_store) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    plan.argv = {plan.exe.data(), nullptr};
    plan.span_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(first_second).count();
    plan.line_head = "[UPDATE] the new launcher ended during its first second (";
    plan.line_back = "); the previous launcher is back at " + plan.exe + "\n";
    plan.line_not_back = "); putting the previous launcher back at " + plan.exe + " failed: ";

    auto watcher = start_watcher(plan, lock.fd.get());
    if (!watcher) {
        drop(prepared->kept);
        return Err("Failed to replace current AppImage: cannot start the watch of the new launcher: " +
                   watcher.error());
    }
    // On the disk before it takes the name: without it nothing starts.
    if (auto c = prepared->file.commit(AtomicFile::Flush::yes); !c) {
        tell(*watcher, kGivenUp);
        drop(prepared->kept);
        reap(watcher->pid, true);
        return Err("Failed to replace current AppImage: " + c.error());
    }
    // From here the watcher sees to the rest, whatever becomes of this launcher.
    tell(*watcher, kPlaced);
    watcher->word.reset();
    auto started = next_report(watcher->reports.get(), std::chrono::steady_clock::now() + std::chrono::minutes(1));
    lock.fd.reset();  // the watcher holds it on
    if (!started || started->kind != WatchReport::started) {
        reap(watcher->pid, started.has_value());
        std::string why = !started ? std::string("the watch of the new launcher ended without an answer")
                                   : os_error(started->error);
        if (started && started->back_error != 0)
            why += "; putting the previous launcher back failed: " + os_error(started->back_error);
        return Err("Failed to relaunch updated AppImage: " + why);
    }
    return schedule_exit(std::make_shared<NewLauncherWatch>(exe, watcher->pid, started->pid, watcher->reports.release(),
                                                            first_second, std::move(claim)));
}

void drop_kept_launcher(const fs::path& exe) {
    const fs::path folder = folder_of(exe);
    FolderLock lock = lock_folder(folder);
    if (lock.fd.get() < 0) return;  // a watch is under way, or nothing can tell whether one is
    const fs::path kept = kept_path(exe);
    if (::unlink(kept.c_str()) == 0) log_update("removed the previous launcher kept at " + kept.string());
    // Copies of a writer that died, for these two names only: the folder is
    // not the launcher's alone.
    const std::string name = exe.filename().string(), kept_name = kept.filename().string();
    remove_dead_temp_files(folder, {name, kept_name});
}

void drop_kept_launcher() {
    if (auto exe = current_exe_path()) drop_kept_launcher(*exe);
}

}  // namespace sorvel
