#include "downloader/clean_mods.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "common/charset.hpp"
#include "common/safe_path.hpp"
#include "downloader/folder_bounds.hpp"

namespace sorvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoaderFiles[] = {"lightfx.dll", "ModManager.dat", "PocoFoundation.dll"};
// Larger than any list of links a mod loader writes; a bigger file is kept unread.
constexpr std::uintmax_t kMaxLinksSize = 64u << 20;

using FolderId = std::pair<dev_t, ino_t>;

bool lexists(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

bool exists_followed(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// A decimal signed 32-bit integer with an optional sign that is 0 or 1.
bool parse_kind(std::string_view s, int& kind) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > (uint64_t(1) << 31)) return false;  // outside the 32-bit range either way
    }
    if (!negative && v > 0x7fffffffu) return false;
    if (v > 1 || (negative && v != 0)) return false;
    kind = static_cast<int>(v);
    return true;
}

// The file a `.links` entry names, in its folder resolved, or empty when it
// is refused (absolute, "..", empty, the game folder itself, its folder
// outside through a link) or its folder does not exist.
fs::path entry_target(const fs::path& root, const std::string& rel) {
    if (rel.empty() || rel.front() == '/' || has_parent_component(rel)) return {};
    auto joined = safe_join(root, rel);
    if (!joined.ok() || *joined == root) return {};
    std::error_code ec;
    fs::path parent = fs::canonical(joined->parent_path(), ec);
    if (ec || !is_within(root, parent)) return {};
    return parent / joined->filename();
}

void undo_link(const fs::path& root, const LinkEntry& e) {
    const fs::path target = entry_target(root, e.path);
    if (target.empty()) return;
    std::error_code ec;
    if (e.kind == 1) {
        // A link is removed as a link; its target is not touched. A dangling
        // link stays.
        if (exists_followed(target)) fs::remove_all(target, ec);
        return;
    }
    fs::path backup = target;
    backup += ".orig";
    // The backup is moved over the mod's file or link in one step, so the
    // game file is never missing in between.
    if (exists_followed(backup) && ::rename(backup.c_str(), target.c_str()) == 0) return;
    if (lexists(target)) ::unlink(target.c_str());  // never a folder
    if (exists_followed(backup)) ::rename(backup.c_str(), target.c_str());
}

// Reads `.links` and undoes its entries; deletes it only once it was read.
void undo_listed_links(const fs::path& root) {
    const fs::path links = root / ".links";
    struct stat st;
    if (::stat(links.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxLinksSize) return;
    std::ifstream in(links, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    // A list that cannot be decoded is kept for whoever can read it.
    if (!charset::is_valid_utf8(text)) return;
    for (const LinkEntry& e : parse_links(text)) undo_link(root, e);
    ::unlink(links.c_str());
}

bool folder_id(const fs::path& p, FolderId& id) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

void restore_in(const fs::path& root, const fs::path& dir, std::set<FolderId>& seen) {
    std::vector<fs::path> entries;
    {
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    }
    // Listed first, then acted on: renames do not disturb the listing.
    for (const fs::path& p : entries) {
        struct stat lst;
        if (::lstat(p.c_str(), &lst) != 0) continue;
        FolderId id;
        if (S_ISDIR(lst.st_mode)) {
            if (folder_id(p, id) && seen.insert(id).second) restore_in(root, p, seen);
            continue;
        }
        if (S_ISLNK(lst.st_mode) && folder_id(p, id)) {
            std::error_code ec;
            fs::path real = fs::canonical(p, ec);
            if (!ec && is_within(root, real) && seen.insert(id).second) restore_in(root, real, seen);
            continue;
        }
        const std::string name = p.filename().string();
        constexpr std::string_view kSuffix = ".orig";
        if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        const std::string stem = name.substr(0, name.size() - kSuffix.size());
        if (stem == "." || stem == "..") continue;
        // Over a file or link in one step; a folder of that name keeps its backup.
        ::rename(p.c_str(), (dir / stem).c_str());
    }
}

std::mutex& clean_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

std::vector<LinkEntry> parse_links(std::string_view text) {
    std::vector<LinkEntry> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t tab = line.find('\t');
        if (tab != std::string_view::npos) {
            std::string_view rest = line.substr(tab + 1);
            std::string_view kind_text = rest.substr(0, rest.find('\t'));
            int kind = 0;
            if (parse_kind(kind_text, kind)) out.push_back({std::string(line.substr(0, tab)), kind});
        }
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return out;
}

void restore_orig_files(const fs::path& folder) {
    const fs::path root = resolved_folder(folder);
    if (root.empty()) return;
    FolderId id;
    if (!folder_id(root, id)) return;
    std::set<FolderId> seen{id};
    restore_in(root, root, seen);
}

void clean_mods(const std::string& game_path) {
    std::lock_guard lk(clean_lock());
    if (game_path.empty()) return;  // no game folder: nothing of ours to clean
    const fs::path game(game_path);
    const fs::path root = resolved_folder(game);
    if (!root.empty()) {
        undo_listed_links(root);
        restore_orig_files(root);
        std::error_code ec;
        for (const char* name : kLoaderFiles) {
            const fs::path p = root / name;
            if (exists_followed(p)) ::unlink(p.c_str());
        }
        const fs::path modules = root / "modules";
        if (exists_followed(modules)) fs::remove_all(modules, ec);
    }
    std::error_code ec;
    fs::create_directories(game / "scripts", ec);
}

}  // namespace sorvel
