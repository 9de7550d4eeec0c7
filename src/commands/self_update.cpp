#include "commands/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/launcher_paths.hpp"
#include "commands/service_settings.hpp"
#include "common/atomic_write.hpp"
#include "common/charset.hpp"
#include "common/http_client.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kManifestTimeout = 10s;
constexpr auto kDownloadTimeout = 300s;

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

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Whether the file starts as an executable does: ELF, which AppImages are too.
Result<bool> is_executable_image(int fd) {
    unsigned char magic[4];
    ssize_t n = ::pread(fd, magic, sizeof magic, 0);
    if (n < 0) return Err(os_error(errno));
    return n == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// Writes the installer beside `exe` and renames it over it, so the old
// executable stays whole until the new one is complete.
Status replace_executable(const fs::path& exe, const fs::path& installer, unsigned mode) {
    Fd in(::open(installer.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return Err(os_error(errno));
    auto image = is_executable_image(in.get());
    if (!image) return Err(image.error());
    if (!*image) return Err("the downloaded file is not an executable (ELF or AppImage): " + installer.filename().string());
    auto out = AtomicFile::create(exe);
    if (!out) return Err(out.error());
    if (auto st = out->set_mode(mode); !st) return st;
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(os_error(errno));
        }
        if (n == 0) break;
        if (auto st = out->write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) return st;
    }
    return out->commit();
}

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
    auto r = (*c)->get(update_host_base() + "/latest.json");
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
    auto r = (*c)->get(update_host_base() + "/" + where->first);
    if (!r) return Err("Failed to download update: " + r.error());
    if (!r->success()) return Err("Server returned error: " + r->status_text());
    auto bytes = r->bytes();
    if (!bytes) return Err("Failed to read download: " + bytes.error());

    auto& d = UPDATE_DOWNLOAD();
    std::lock_guard lk(d.m);
    auto folder = private_folder(d);
    if (!folder) return Err("Failed to save installer: " + folder.error());
    fs::path target = *folder / where->second;
    if (auto st = write_file_atomic(target, *bytes); !st) return Err("Failed to save installer: " + st.error());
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

ExitScheduler exit_after_one_second(std::shared_ptr<AppHandle> app) {
    return [app]() -> Status {
        try {
            std::thread([app] {
                std::this_thread::sleep_for(1s);
                app->exit(0);
            }).detach();
        } catch (const std::system_error& e) {
            return Err(std::string("Failed to schedule the launcher's exit: ") + e.what());
        }
        return {};
    };
}

Status install_update(const ExitScheduler& schedule_exit) {
    auto exe = current_exe_path();
    if (!exe) return Err("Cannot determine current executable path: " + exe.error());
    return install_downloaded_update(*exe, schedule_exit);
}

Status install_downloaded_update(const fs::path& exe, const ExitScheduler& schedule_exit) {
    auto installer = downloaded_update();
    if (!installer) return Err("Cannot stat installer: no update has been downloaded");
    struct stat st;
    if (::stat(installer->c_str(), &st) != 0) return Err("Cannot stat installer: " + os_error(errno));
    unsigned mode = (st.st_mode & 07777) | 0755;
    if (::chmod(installer->c_str(), mode) != 0) return Err("Cannot chmod installer: " + os_error(errno));
    if (auto r = replace_executable(exe, *installer, mode); !r)
        return Err("Failed to replace current AppImage: " + r.error());
    auto child = proc::spawn(exe.string(), {});
    if (!child) return Err("Failed to relaunch updated AppImage: " + child.error());
    return schedule_exit();
}

}  // namespace sorvel
