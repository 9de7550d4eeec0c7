#pragma once
// Queries about programs on this machine: running processes and Wine.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sorvel {

// Unicode lower-casing of UTF-8 text (İ becomes "i̇", a word-final Σ becomes
// ς); nullopt when the text is not valid UTF-8.
std::optional<std::string> utf8_to_lower(std::string_view text);

// Whether one of `names` equals `wanted`, both lower-cased; a name that is not
// valid UTF-8 counts as "".
bool any_process_named(const std::vector<std::string>& names, std::string_view wanted);

bool check_process_running(std::string_view process_name);

// `wine --version`, trimmed: "Wine not installed" when it cannot be started,
// "Wine command failed" when it does not end with status 0.
Result<std::string> get_wine_version();

}  // namespace sorvel
