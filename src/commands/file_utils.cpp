/*
 * Small file operations built on POSIX calls and std::filesystem: a bounded recursive listing, the
 * MD5 of a file read in fixed blocks, reading a size-bounded UTF-8 settings file and writing it
 * through an atomic replace, and removing two fixed entries of a game folder. One Walk record is
 * shared by every level of the listing's recursion. It carries the output, the count of entries
 * checked against the bound, and the device/inode pairs of the folders on the current path, which
 * is how loops through folder links are caught. Failures come back as Status/Result text through
 * error_code overloads, never as exceptions.
 */
#include "commands/file_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "common/atomic_write.hpp"
#include "common/charset.hpp"
#include "common/digest.hpp"
#include "common/file_read.hpp"

namespace sorvel {

namespace fs = std::filesystem;

namespace {

// Turns an errno value into the system's message text for the read failures below.
std::string os_error(int err) { return std::system_category().message(err); }

using FolderId = std::pair<dev_t, ino_t>;

// Every level of one listing shares this record, so the counter caps the whole walk and not a
// single folder.
struct Walk {
    std::vector<std::string>& out;
    std::size_t max_entries;
    std::set<FolderId> ancestors;  // the real folders of the path being walked
    std::size_t entries = 0;
};

// Walks `dir`, appending paths below the root as prefix + name. A folder
// link is walked through each time it is met, except one that leads back to
// a folder of the current path (a loop): that one is passed over.
Status collect_files(const std::string& dir, const std::string& prefix, Walk& walk) {
    std::error_code ec;
    // The error_code forms keep filesystem failures as returned text instead of thrown exceptions.
    fs::directory_iterator it(dir, ec), end;
    if (ec) return Err(ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return Err(ec.message());
        // Counted before the entry is classified, so folders and links count too: with max_entries
        // 3, the fourth entry met anywhere in the tree ends the walk with an error.
        if (++walk.entries > walk.max_entries)
            return Err("more than " + std::to_string(walk.max_entries) + " entries below the folder");
        const std::string name = it->path().filename().string();
        const std::string path = (fs::path(dir) / name).string();
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st;
        // stat follows links, so a link to a folder is walked like a folder; an entry whose stat
        // fails, such as a dangling link, falls through and is listed as a file.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const FolderId id{st.st_dev, st.st_ino};
            // insert fails when this folder is already on the current path, which is a loop; it is
            // skipped and not listed.
            if (!walk.ancestors.insert(id).second) continue;
            Status sub = collect_files(path, rel, walk);
            // Erased after the descent so the set holds only the current path: a folder reached
            // again through another branch is walked again.
            walk.ancestors.erase(id);
            if (!sub.ok()) return sub;
            continue;
        }
        walk.out.push_back(charset::to_valid_utf8(rel));
    }
    // increment(ec) ends the loop when it fails, so a failure from the last step is reported here.
    if (ec) return Err(ec.message());
    return {};
}

}  // namespace

bool check_file_exists(const std::string& path) {
    struct stat st;
    // An empty path answers false without a system call.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> list_game_files(const std::string& directory) {
    return list_game_files(directory, kMaxListedEntries);
}

Result<std::vector<std::string>> list_game_files(const std::string& directory, std::size_t max_entries) {
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0) return Err("Directory not found: " + directory);
    std::vector<std::string> out;
    Walk walk{out, max_entries, {}};
    // The root goes on the path first, so a link inside it that leads back to the root counts as a
    // loop. A root that is not a folder makes the iterator fail in collect_files.
    if (S_ISDIR(st.st_mode)) walk.ancestors.insert({st.st_dev, st.st_ino});
    Status walked = collect_files(directory, "", walk);
    if (!walked.ok()) return Err(walked.error());
    return out;
}

Result<std::string> hash_file_md5(const std::string& path) {
    auto opened = open_for_reading(path);
    if (!opened.ok()) return Err("Failed to open " + path + ": " + opened.error());
    Hasher md5(DigestKind::md5);
    char buf[8192];
    // Reads 8 KiB at a time, so memory stays the same for any file size; a read cut by a signal
    // (EINTR) is retried, and a read of zero bytes ends the loop. An empty file gives the MD5 of
    // empty input.
    for (;;) {
        ssize_t n = ::read(opened->fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err("Read error: " + os_error(errno));
        }
        if (n == 0) break;
        md5.update(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    return md5.hex();
}

std::string hash_string_md5(const std::string& input) { return hex_digest(input, DigestKind::md5); }

Result<std::string> read_settings_file(const std::string& path) {
    // The error kind is passed through unchanged along with the message.
    auto text = read_file_bounded(path, kMaxSettingsFileBytes);
    if (!text.ok()) return Err("Failed to read " + path + ": " + text.error(), text.error_kind());
    if (!charset::is_valid_utf8(*text)) return Err("Failed to read " + path + ": the file is not valid UTF-8 text");
    return text;
}

Status write_settings_file(const std::string& path, const std::string& content) {
    fs::path target(path);
    const fs::path parent = target.parent_path();
    // A bare file name has an empty parent, so no folder is created.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return Err("Failed to create directory: " + ec.message());
    }
    // Through a link the file it points to is replaced, not the link.
    std::error_code ec;
    // The canonical error is ignored: when the link cannot be resolved, as with a dangling link,
    // the link's own path is written.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        fs::path real = fs::canonical(target, ec);
        if (!ec) target = real;
    }
    if (auto st = write_file_atomic(target, content); !st.ok()) return Err("Failed to write " + path + ": " + st.error());
    return {};
}

Status remove_server_mods(const std::string& game_path) {
    std::vector<std::string> errors;
    // An empty path would turn game / name into paths relative to the working directory, so it is
    // refused first.
    if (game_path.empty()) return Err("Failed to remove MODS: no game folder given");
    const fs::path game(game_path);
    for (const char* name : {"MODS", ".data"}) {
        const fs::path p = game / name;
        struct stat st;
        // A missing entry is skipped without an error.
        if (::stat(p.c_str(), &st) != 0) continue;
        std::error_code ec;
        fs::remove_all(p, ec);  // a link goes as a link; what it points to stays
        if (ec) errors.push_back(std::string("Failed to remove ") + name + ": " + ec.message());
    }
    std::string out;
    // Each name is tried even after the other fails, and all failures are joined with "; " into
    // one message.
    for (auto& e : errors) out += (out.empty() ? "" : "; ") + e;
    if (!out.empty()) return Err(out);
    return {};
}

}  // namespace sorvel
