#pragma once
// Where the file or folder chooser opens.
#include <string>
#include <string_view>

namespace sorvel::fw {

struct ChooserStart {
    std::string folder;  // the folder shown
    std::string file;    // a file to select in it, or empty
};

// The page's default path when it names an existing folder (or, for a file
// chooser, an existing file); else the folder it would be in, when that
// exists; else `home`. A relative or empty path opens at `home`.
ChooserStart chooser_start(std::string_view default_path, bool directory, const std::string& home);

}  // namespace sorvel::fw
