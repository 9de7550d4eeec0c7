/*
 * Path handling on text alone: normalize_path splits on '/', keeps a stack of segments in which
 * ".." removes the last real one, and rebuilds the path. join_paths glues pieces together,
 * restarts at any absolute piece, then normalizes the result.
 */
#include "framework/path_ops.hpp"

namespace sorvel::fw {

std::string normalize_path(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The `<=` gives one more pass after the last '/' so the final segment is read. For "a/" that
    // pass sees an empty segment and sets i to size+1. For "" it yields ".".
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view seg = path.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            // With nothing to pop, a relative path keeps the "..", so "../a" stays as it is. An
            // absolute path drops it, so "/../a" becomes "/a".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(seg);
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    if (parts.empty()) return absolute ? std::string(1, '/') : std::string(1, '.');
    std::string out;
    for (std::string_view part : parts) {
        if (absolute || !out.empty()) out += '/';
        out += part;
    }
    return out;
}

std::string join_paths(const std::vector<std::string>& segments) {
    std::string joined;
    for (const auto& s : segments) {
        if (s.empty()) continue;
        if (s.starts_with('/') || joined.empty())
            joined = s;
        else
            joined += "/" + s;
    }
    return normalize_path(joined);
}

}  // namespace sorvel::fw
