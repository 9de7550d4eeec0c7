/*
 * Joins a relative path from outside under a base folder as plain text. It refuses NUL bytes, a
 * leading '/' and any ".." component, and drops empty and "." components; safe_join wraps the text
 * result in a path.
 */
#include "common/safe_path.hpp"

#include <string>

namespace sorvel {

bool has_parent_component(std::string_view relative) {
    std::size_t i = 0;
    // The bound includes size so that the component after a trailing '/' is checked too: "a/../b"
    // gives true, while "a/..b" and ".../x" give false.
    while (i <= relative.size()) {
        std::size_t slash = relative.find('/', i);
        if (slash == std::string_view::npos) slash = relative.size();
        if (relative.substr(i, slash - i) == "..") return true;
        i = slash + 1;
    }
    return false;
}

Result<std::string> safe_join_text(std::string_view base, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos)
        return Err("path with a NUL byte refused");
    if (!relative.empty() && relative.front() == '/')
        return Err("absolute path refused: " + std::string(relative));
    if (has_parent_component(relative))
        return Err("path with '..' refused: " + std::string(relative));
    std::string out(base);
    out.reserve(out.size() + relative.size() + 1);
    std::size_t i = 0;
    while (i < relative.size()) {
        std::size_t slash = relative.find('/', i);
        if (slash == std::string_view::npos) slash = relative.size();
        std::string_view part = relative.substr(i, slash - i);
        if (!part.empty() && part != ".") {
            // A '/' goes only between parts. Base "/srv" with "./a//b/" gives "/srv/a/b", base "/"
            // with "a" gives "/a", and an empty base with "a/b" gives "a/b".
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        i = slash + 1;
    }
    return out;
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative) {
    auto joined = safe_join_text(base.native(), relative);
    if (!joined.ok()) return Err(joined.error());
    return std::filesystem::path(std::move(*joined));
}

}  // namespace sorvel
