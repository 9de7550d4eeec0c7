/*
 * Checks whether the launcher folder and a game folder are writable by creating, writing and
 * deleting a probe file in each, and reports the two answers as JSON booleans. The _for variants
 * take the launcher folder as an argument; the plain variants look it up first and return its
 * error when that fails. The fix path only confirms that each folder exists and that a user name
 * is known.
 */
#include "commands/folder_permissions.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "commands/launcher_paths.hpp"
#include "commands/settings_file.hpp"
#include "common/charset.hpp"

namespace sorvel {
namespace {

// Loops because write may take fewer bytes than it is given; EINTR is retried, and any other error
// answers false.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The account name of this process, from the password database.
bool login_name_known() {
    // The record's strings go into a 16 KiB buffer; a record too large for it makes getpwuid_r
    // fail, which answers false.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    return ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
           *found->pw_name;
}

}  // namespace

nlohmann::ordered_json folder_access_json(const FolderAccessStatus& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["launcher_ok"] = s.launcher_ok;
    j["game_ok"] = s.game_ok;
    return j;
}

bool has_write_access(const std::filesystem::path& folder) {
    std::filesystem::path probe = folder / kProbeFileName;
    // O_NOFOLLOW makes the open fail on a link at the probe's name; with O_NONBLOCK, a FIFO there
    // cannot block the open.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return false;
    struct stat st;
    // The conditions short-circuit, so ftruncate and the write run only on a regular file with one
    // link; ftruncate clears any old probe content before the four bytes are written.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && ::ftruncate(fd, 0) == 0 &&
              write_all(fd, "test");
    // A failing close also answers false. The probe is unlinked only when every step succeeded.
    ok = ::close(fd) == 0 && ok;
    if (ok) ::unlink(probe.c_str());
    return ok;
}

FolderAccessStatus check_folder_permissions_for(const std::string& launcher_dir, const std::string& game_path) {
    FolderAccessStatus s;
    s.launcher_ok = has_write_access(launcher_dir);
    // An empty game path counts as writable, so only the launcher folder is probed.
    s.game_ok = game_path.empty() || has_write_access(game_path);
    return s;
}

Result<FolderAccessStatus> check_folder_permissions(const std::string& game_path) {
    auto dir = get_launcher_dir();
    if (!dir) return Err(dir.error());
    return check_folder_permissions_for(*dir, game_path);
}

Status grant_folder_permissions(const std::string& path) {
    if (!path_exists(path)) return Err("Directory does not exist: " + path);
    const char* user = std::getenv("USERNAME");
    // USERNAME must be set and valid UTF-8; otherwise the password database is asked.
    bool named = user && charset::is_valid_utf8(user);
    if (!named && !login_name_known()) return Err("Cannot determine current user");
    return {};
}

Status fix_folder_permissions_for(const std::string& launcher_dir, const std::string& game_path) {
    if (auto st = grant_folder_permissions(launcher_dir); !st) return st;
    if (!game_path.empty())
        if (auto st = grant_folder_permissions(game_path); !st) return st;
    return {};
}

Status fix_folder_permissions(const std::string& game_path) {
    auto dir = get_launcher_dir();
    if (!dir) return Err(dir.error());
    return fix_folder_permissions_for(*dir, game_path);
}

}  // namespace sorvel
