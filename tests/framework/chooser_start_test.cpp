// Where the folder and file chooser opens for the page's default path.
#include <gtest/gtest.h>

#include "framework/plugins/chooser_start.hpp"
#include "kit/temp_dir.hpp"

namespace sorvel::fw {
namespace {

TEST(ChooserStart, OpensAtAFolderThatExistsElseAtHome) {
    testkit::TempDir t;
    const std::string root = t.path().string();
    const std::string home = root + "/home";
    std::filesystem::create_directories(root + "/games/world");
    testkit::write_file(t / "games/world/nfsw.exe", "MZ");

    struct Case {
        std::string path;
        bool directory;
        std::string folder, file;
    };
    const Case cases[] = {
        // No default, or one GTK cannot open: the home folder, never the
        // chooser's own recent-files view.
        {"", true, home, ""},
        {"", false, home, ""},
        {"games/world", true, home, ""},
        {"/nonexistent-sorvel/a/b", true, home, ""},
        // An existing folder, however it is spelled.
        {root + "/games/world", true, root + "/games/world", ""},
        {root + "/games/world/", true, root + "/games/world", ""},
        {root + "/games/./world/../world", true, root + "/games/world", ""},
        {root + "/games/world", false, root + "/games/world", ""},
        // A folder not made yet: the one it would be in.
        {root + "/games/new", true, root + "/games", ""},
        {root + "/games/new/", true, root + "/games", ""},
        // A file: selected by a file chooser; a folder chooser shows its folder.
        {root + "/games/world/nfsw.exe", false, root + "/games/world", root + "/games/world/nfsw.exe"},
        {root + "/games/world/nfsw.exe", true, root + "/games/world", ""},
        {root + "/games/world/missing.exe", false, root + "/games/world", ""},
    };
    for (const auto& c : cases) {
        const ChooserStart s = chooser_start(c.path, c.directory, home);
        EXPECT_EQ(s.folder, c.folder) << c.path << (c.directory ? " (folder)" : " (file)");
        EXPECT_EQ(s.file, c.file) << c.path << (c.directory ? " (folder)" : " (file)");
    }
}

}  // namespace
}  // namespace sorvel::fw
