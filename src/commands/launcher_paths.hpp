#pragma once
// Where the running launcher lives.
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace sorvel {

// The path of the running executable; the error is the system's description.
Result<std::filesystem::path> current_exe_path();

// The folder holding the running executable, as text (invalid UTF-8
// replaced). Errors: "Cannot determine launcher exe: {}",
// "Cannot determine launcher directory".
Result<std::string> get_launcher_dir();
// The same for a given executable path.
Result<std::string> launcher_dir_of(const std::filesystem::path& exe);

}  // namespace sorvel
