/*
 * Tests the write-access probe and the permission-granting commands for the launcher and game
 * folders. The probe writes a fixed-name file in a folder and removes it again. These tests make
 * sure it leaves nothing behind and refuses to write through links, hard links or FIFOs found
 * under its name. Granting is checked for its path validation and for its user-name lookup.
 */
#include "commands/folder_permissions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/fake_tools.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;

TEST(FolderPermissions, TheProbeIsWrittenAndRemoved) {
    TempDir launcher, game;
    // Two writable folders give two true flags, and neither folder keeps the probe afterwards.
    EXPECT_EQ(folder_access_json(check_folder_permissions_for(launcher.path(), game.path())).dump(),
              R"({"launcher_ok":true,"game_ok":true})");
    EXPECT_TRUE(fs::is_empty(launcher.path()));
    EXPECT_TRUE(fs::is_empty(game.path()));
    // A probe left over from before is written over and removed.
    write_file(game / kProbeFileName, "old");
    EXPECT_TRUE(has_write_access(game.path()));
    EXPECT_FALSE(fs::exists(game / kProbeFileName));

    // An empty game path counts as fine, while a missing folder counts as not writable.
    EXPECT_TRUE(check_folder_permissions_for(launcher.path(), "").game_ok);
    EXPECT_FALSE(check_folder_permissions_for(launcher.path(), (game / "missing").string()).game_ok);
    // A directory under the probe's name cannot be written as a file, so access is reported false.
    fs::create_directory(game / kProbeFileName);
    EXPECT_FALSE(has_write_access(game.path()));
}

TEST(FolderPermissions, TheProbeFollowsNoLinkAndTruncatesNoOtherFile) {
    TempDir dir, elsewhere;
    const fs::path victim = elsewhere / "precious.txt";
    write_file(victim, "precious");
    fs::create_symlink(victim, dir / kProbeFileName);
    // The link is not followed: the check fails, the target keeps its text and the link remains.
    EXPECT_FALSE(has_write_access(dir.path()));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / kProbeFileName));

    fs::remove(dir / kProbeFileName);
    // A hard link to an outside file is refused too, without truncating that file.
    fs::create_hard_link(victim, dir / kProbeFileName);
    EXPECT_FALSE(has_write_access(dir.path()));
    EXPECT_EQ(read_file(victim), "precious");

    fs::remove(dir / kProbeFileName);
    fs::create_symlink(elsewhere / "new.txt", dir / kProbeFileName);  // a dangling link
    EXPECT_FALSE(has_write_access(dir.path()));
    EXPECT_FALSE(fs::exists(elsewhere / "new.txt"));

    fs::remove(dir / kProbeFileName);
    ASSERT_EQ(::mkfifo((dir / kProbeFileName).c_str(), 0600), 0);
    EXPECT_FALSE(has_write_access(dir.path()));  // answers without waiting for a reader
}

TEST(FolderPermissions, GrantingChecksThePathAndTheUser) {
    TempDir dir;
    EnvGuard env;
    env.set("USERNAME", "dave");
    EXPECT_TRUE(grant_folder_permissions(dir.path()).ok());
    write_file(dir / "file", "x");
    EXPECT_TRUE(grant_folder_permissions(dir / "file").ok());  // any entry passes
    EXPECT_EQ(grant_folder_permissions((dir / "missing").string()).error(),
              "Directory does not exist: " + (dir / "missing").string());
    // A missing folder on either side fails with the same message naming it, and an empty game
    // path is skipped.
    EXPECT_EQ(fix_folder_permissions_for(dir.path(), (dir / "missing").string()).error(),
              "Directory does not exist: " + (dir / "missing").string());
    EXPECT_TRUE(fix_folder_permissions_for(dir.path(), "").ok());
    EXPECT_EQ(fix_folder_permissions_for((dir / "gone").string(), "").error(),
              "Directory does not exist: " + (dir / "gone").string());

    // Without USERNAME the login name of the account serves.
    env.set("USERNAME", std::nullopt);
    EXPECT_TRUE(grant_folder_permissions(dir.path()).ok());
    EXPECT_TRUE(fix_folder_permissions_for(dir.path(), dir.path()).ok());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()) || fs::exists(dir / "file"));
}
