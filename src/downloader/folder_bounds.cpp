/*
 * Keeps listed names and the folders they resolve to inside a root, comparing whole path
 * components and following links with canonical and weakly_canonical.
 */
#include "downloader/folder_bounds.hpp"

#include "common/safe_path.hpp"

namespace sorvel {

namespace fs = std::filesystem;

bool is_within(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), p = path.begin();
    // Root "/g" contains "/g/mods/a", but not "/gx/a", since "g" differs from "gx".
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of root
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

fs::path resolved_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::canonical(folder, ec);
    // A path that resolves to something other than a directory also gives an empty path.
    if (ec || !fs::is_directory(p, ec)) return {};
    return p;
}

bool parent_within(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    fs::path parent = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
    // Any filesystem error counts as outside.
    return !ec && is_within(root, parent);
}

Result<fs::path> listed_file_path(const fs::path& folder, std::string_view name) {
    if (name.empty()) return Err("empty name");
    if (name.find('\0') != std::string_view::npos) return Err("name with a NUL byte");
    if (name.front() == '/') return Err("absolute path");
    if (has_parent_component(name)) return Err("name leaves its folder through '..'");
    auto joined = safe_join(folder, name);
    if (!joined.ok()) return Err(joined.error());
    if (*joined == folder) return Err("name of the folder itself");
    return std::move(*joined);
}

}  // namespace sorvel
