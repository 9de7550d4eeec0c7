#pragma once
// Keeping the files that mods and modules install, and what the mod clean-up
// removes, inside their folders, also where folder links are involved.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sorvel {

// Whether `path` is `root` or lies below it, comparing whole components.
// Both must already be in the same form (both canonical, say).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The folder's path with every link resolved; empty when it does not exist.
std::filesystem::path resolved_folder(const std::filesystem::path& folder);

// Whether the folder that holds `path` resolves, with links followed as far
// as it exists, to `root` or below it. `root` must be resolved already.
bool parent_within(const std::filesystem::path& root, const std::filesystem::path& path);

// A listed name (a mod's, a module's) as a path below `folder`, or why it is
// refused: it is empty, absolute, has a ".." component or a NUL byte, or
// names the folder itself.
Result<std::filesystem::path> listed_file_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace sorvel
