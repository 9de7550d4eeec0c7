#pragma once
// Joining a relative path that came from outside (the network, the page)
// under a folder, so that the result can never leave that folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sorvel {

// base / relative, or an error when relative is absolute, holds a ".."
// component or a NUL byte. "/" separates components; "." and empty
// components are harmless and dropped. An empty relative gives base.
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative);
// The same as a plain text. A path object costs time for each component,
// which a name from outside may have by the million.
Result<std::string> safe_join_text(std::string_view base, std::string_view relative);

// Whether a "/"-separated path has a component that is exactly "..".
bool has_parent_component(std::string_view relative);

}  // namespace sorvel
