#pragma once
// Path text operations offered to the page ('/'-separated, no file access).
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::fw {

// Resolves "." and "..", merges repeated "/"; "" becomes ".". An absolute
// path never climbs above "/".
std::string normalize_path(std::string_view path);

// Joins with "/" and normalises; a later absolute segment starts over.
std::string join_paths(const std::vector<std::string>& segments);

}  // namespace sorvel::fw
