/*
 * Tests the file helpers the commands share. These are existence checks that follow links, and a
 * recursive game-folder listing that follows folder links, passes over loops and stops at an entry
 * bound. They also cover MD5 digests of files and strings, a bounded UTF-8 settings-file reader
 * with a writer that replaces the whole file, and removal of the two server-mod folders. Each test
 * builds its own tree in a temporary directory, including symlinks, FIFOs and sparse files, so
 * edge cases are made on disk rather than mocked.
 */
#include "commands/file_utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;

namespace {

// Takes its argument by value, so the caller's vector keeps its order; listings come back in no
// fixed order and are compared only after sorting.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// Existence is judged through links: a link to a present file counts, a dangling one does not, and
// an empty path is simply false.
TEST(FileUtils, ExistenceFollowsLinks) {
    TempDir d;
    write_file(d / "f", "x");
    fs::create_directories(d / "dir");
    fs::create_symlink(d / "missing", d / "dangling");
    fs::create_symlink(d / "f", d / "good-link");
    EXPECT_TRUE(check_file_exists((d / "f").string()));
    EXPECT_TRUE(check_file_exists((d / "dir").string()));
    EXPECT_TRUE(check_file_exists((d / "good-link").string()));
    EXPECT_FALSE(check_file_exists((d / "dangling").string()));
    EXPECT_FALSE(check_file_exists((d / "nope").string()));
    EXPECT_FALSE(check_file_exists(""));
}

TEST(FileUtils, ListingWalksFolderLinksAndEndsOnCycles) {
    TempDir d;
    const fs::path root = d / "game";
    write_file(root / "nfsw.exe", "x");
    write_file(root / "Data" / "a.bin", "x");
    write_file(root / "Data" / "Deep" / "b.bin", "x");
    fs::create_directories(root / "Empty");
    write_file(d / "shared" / "s.bin", "x");
    fs::create_directory_symlink("../shared", root / "la");  // one folder behind two links: listed under both
    fs::create_directory_symlink("../shared", root / "lb");
    fs::create_directory_symlink(root / "Data", root / "alias");  // a folder also listed under its own name
    fs::create_directory_symlink("../..", root / "Data" / "Deep" / "up");  // back to the root: a loop
    fs::create_directory_symlink(".", root / "self");                      // the root itself: a loop
    fs::create_symlink(d / "missing", root / "broken");                    // listed like a file
    write_file(root / (std::string("bad\xff") + ".bin"), "x");

    // The trailing slash on the root does not leak into the relative paths. Both links to the
    // shared folder list its file, and alias repeats Data's contents. The loop links up and self
    // add nothing, the broken link is listed as a file, the empty folder adds nothing, and the
    // undecodable byte in a name comes back replaced.
    auto r = list_game_files(root.string() + "/");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(sorted(*r), sorted({"nfsw.exe", "Data/a.bin", "Data/Deep/b.bin", "la/s.bin", "lb/s.bin", "alias/a.bin",
                                  "alias/Deep/b.bin", "broken", "bad\xEF\xBF\xBD.bin"}));

    auto missing = list_game_files((d / "nowhere").string() + "//");
    ASSERT_FALSE(missing.ok());
    // The error quotes the path exactly as it was passed, doubled slash included.
    EXPECT_EQ(missing.error(), "Directory not found: " + (d / "nowhere").string() + "//");
    // A regular file given as the root is refused rather than listed.
    auto file = list_game_files((root / "nfsw.exe").string());
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "Not a directory");
}

TEST(FileUtils, ListingFollowsLinkFanOutsUpToItsBound) {
    // Every level holds a file, two links to the next level and two links
    // back to the top (loops, passed over). Level k is reached by 2^(k+1) - 1
    // paths; a few levels are listed whole, sixteen exceed the bound.
    struct Case {
        int levels;
        bool ok;
    };
    // Worked count: level 0 has 1 path, level 1 has 1 + 2·1 = 3, and level 2 has 1 + 2·3 = 7,
    // giving the 11 files expected for three levels. At sixteen levels, level 15 alone has 2^16 −
    // 1 paths, which the test expects to pass the bound.
    for (const Case c : {Case{3, true}, Case{16, false}}) {
        SCOPED_TRACE(c.levels);
        TempDir d;
        const fs::path root = d / "game";
        for (int i = 0; i < c.levels; ++i) {
            const fs::path level = root / ("level" + std::to_string(i));
            write_file(level / "f.bin", "x");
            // The top links point back at the root, an ancestor of every level, so they are loops;
            // the walk must pass over them or it would never end.
            fs::create_directory_symlink(root, level / "top-a");
            fs::create_directory_symlink(root, level / "top-b");
            if (i + 1 < c.levels) {
                fs::create_directory_symlink(root / ("level" + std::to_string(i + 1)), level / "next-a");
                fs::create_directory_symlink(root / ("level" + std::to_string(i + 1)), level / "next-b");
            }
        }
        auto r = list_game_files(root.string());
        if (!c.ok) {
            ASSERT_FALSE(r.ok());
            // The error names the bound itself, here the default one.
            EXPECT_EQ(r.error(), "more than " + std::to_string(kMaxListedEntries) + " entries below the folder");
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(sorted(*r), sorted({"level0/f.bin", "level0/next-a/f.bin", "level0/next-b/f.bin",
                                      "level0/next-a/next-a/f.bin", "level0/next-a/next-b/f.bin",
                                      "level0/next-b/next-a/f.bin", "level0/next-b/next-b/f.bin", "level1/f.bin",
                                      "level1/next-a/f.bin", "level1/next-b/f.bin", "level2/f.bin"}));
    }
}

TEST(FileUtils, ListingStopsAtItsBoundOfEntries) {
    TempDir d;
    const fs::path root = d / "game";
    for (int i = 0; i < 4; ++i) write_file(root / "sub" / ("f" + std::to_string(i)), "x");
    // "sub" and its four files: five entries.
    struct Case {
        std::size_t bound;
        bool ok;
    };
    // A bound equal to the entry count succeeds and one fewer fails, so folders count toward the
    // bound even though only the four files are returned.
    for (const Case c : {Case{5, true}, Case{4, false}, Case{1, false}}) {
        SCOPED_TRACE(c.bound);
        auto r = list_game_files(root.string(), c.bound);
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) EXPECT_EQ(r->size(), 4u);
        else EXPECT_EQ(r.error(), "more than " + std::to_string(c.bound) + " entries below the folder");
    }
    // Keeps the default bound from being lowered below 2^16 entries.
    EXPECT_GE(kMaxListedEntries, std::size_t{1} << 16);
}

TEST(FileUtils, Md5OfFilesAndTextsInLowerHex) {
    TempDir d;
    write_file(d / "empty", "");
    // Each byte is i * 7 truncated to a char, so the content includes zero bytes; the string
    // digest must cover every byte, not stop at the first zero.
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    write_file(d / "big", big);
    write_file(d / "abc", "abc");
    // The same expected digests are checked through the file path and the string path, so the two
    // must agree.
    EXPECT_EQ(*hash_file_md5((d / "empty").string()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hash_string_md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(*hash_file_md5((d / "abc").string()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hash_string_md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hash_string_md5("pässword"), "8e1843033a0f6ee52e2f618aa8ebbef4");
    EXPECT_EQ(*hash_file_md5((d / "big").string()), hash_string_md5(big));

    const std::string missing = (d / "missing").string();
    EXPECT_EQ(hash_file_md5(missing).error(), "Failed to open " + missing + ": No such file or directory");
    // A directory opens but fails at the read, so its error has a different prefix from that of a
    // missing file.
    EXPECT_EQ(hash_file_md5(d.path().string()).error(), "Read error: Is a directory");
    // A pipe would never end: refused instead of waited on.
    const fs::path fifo = d / "fifo";
    // Opening a FIFO for reading would block until a writer appears, so a path that is not a
    // regular file is refused with its own cause.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(hash_file_md5(fifo.string()).error(), "Failed to open " + fifo.string() + ": not a regular file");
}

TEST(FileUtils, SettingsFileReadAndReplacedWhole) {
    TempDir d;
    const fs::path nested = d / "a" / "b" / "c" / "settings.txt";
    // The missing parent folders a/b/c are created, and the shorter second text must fully replace
    // the longer first one with no leftover tail.
    ASSERT_TRUE(write_settings_file(nested.string(), "first, and longer").ok());
    ASSERT_TRUE(write_settings_file(nested.string(), "second").ok());
    EXPECT_EQ(read_file(nested), "second");
    EXPECT_EQ(*read_settings_file(nested.string()), "second");
    // Exactly one entry in the folder shows the write leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file left";

    // Written through a link: the file it points to changes, the link stays.
    write_file(d / "real.txt", "old");
    fs::create_symlink(d / "real.txt", d / "link.txt");
    ASSERT_TRUE(write_settings_file((d / "link.txt").string(), "new").ok());
    EXPECT_TRUE(fs::is_symlink(d / "link.txt"));
    EXPECT_EQ(read_file(d / "real.txt"), "new");

    write_file(d / "latin.txt", "caf\xE9");
    const std::string latin = (d / "latin.txt").string();
    // A lone byte that is not valid UTF-8 makes the read fail, and the error names the path and
    // the cause.
    EXPECT_EQ(read_settings_file(latin).error(), "Failed to read " + latin + ": the file is not valid UTF-8 text");
    const std::string missing = (d / "missing.txt").string();
    EXPECT_EQ(read_settings_file(missing).error(), "Failed to read " + missing + ": No such file or directory");

    write_file(d / "plain-file", "x");
    // A regular file where a parent folder should be makes directory creation fail.
    auto under_file = write_settings_file((d / "plain-file" / "sub" / "s.txt").string(), "x");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().rfind("Failed to create directory: ", 0), 0u) << under_file.error();
    fs::create_directories(d / "a-folder");
    // Writing onto an existing folder fails and the folder is left in place.
    auto onto_folder = write_settings_file((d / "a-folder").string(), "x");
    ASSERT_FALSE(onto_folder.ok());
    EXPECT_EQ(onto_folder.error().rfind("Failed to write " + (d / "a-folder").string() + ": ", 0), 0u)
        << onto_folder.error();
    EXPECT_TRUE(fs::is_directory(d / "a-folder"));
}

TEST(FileUtils, SettingsFileReadIsBounded) {
    TempDir d;
    // Sparse files: their size costs no disk.
    auto sized = [&](const std::string& name, uint64_t size) {
        const fs::path p = d / name;
        write_file(p, "");
        fs::resize_file(p, size);
        return p.string();
    };
    // A file exactly at the bound is read whole.
    const std::string at_bound = sized("at-bound", kMaxSettingsFileBytes);
    auto whole = read_settings_file(at_bound);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->size(), kMaxSettingsFileBytes);

    const fs::path fifo = d / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string cause;
    };
    // Files past the bound fail with the size cause however large they are; endless or writer-less
    // inputs fail by type instead of being read.
    const Case cases[] = {
        {sized("one-more", kMaxSettingsFileBytes + 1), "file is larger than 16 MiB"},
        {sized("huge", uint64_t{3} << 30), "file is larger than 16 MiB"},
        {"/dev/zero", "not a regular file"},  // endless: refused, not read
        {fifo.string(), "not a regular file"},  // no writer: refused, not waited on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = read_settings_file(c.path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Failed to read " + c.path + ": " + c.cause);
    }
}

TEST(FileUtils, RemoveServerModsRemovesOnlyTheTwoFoldersAndNeverThroughALink) {
    TempDir d;
    const fs::path game = d / "game";
    write_file(game / "MODS" / "abc" / "m.asi", "x");
    write_file(game / "nfsw.exe", "x");
    write_file(d / "elsewhere" / "keep.txt", "outside");
    fs::create_directory_symlink(d / "elsewhere", game / ".data");
    // MODS is deleted with its contents, while .data, a link to a folder outside, is removed as a
    // link, and the file in its target survives.
    ASSERT_TRUE(remove_server_mods(game.string()).ok());
    EXPECT_FALSE(fs::exists(game / "MODS"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / ".data")));
    EXPECT_EQ(read_file(d / "elsewhere" / "keep.txt"), "outside");
    EXPECT_TRUE(fs::exists(game / "nfsw.exe"));
    EXPECT_TRUE(remove_server_mods(game.string()).ok());  // nothing there: fine
    // An empty game path is an error rather than a no-op.
    EXPECT_FALSE(remove_server_mods("").ok());
}

TEST(FileUtils, RemoveServerModsTriesBothAndJoinsTheirFailures) {
    // Root bypasses permission bits, so the failures this test needs cannot be produced.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    TempDir d;
    const fs::path game = d / "game";
    write_file(game / "MODS" / "x" / "f", "x");
    // Each subfolder becomes read-and-enter only, so the files inside cannot be unlinked and both
    // removals fail.
    write_file(game / ".data" / "y" / "f", "x");
    ::chmod((game / "MODS" / "x").c_str(), 0500);
    ::chmod((game / ".data" / "y").c_str(), 0500);
    // Permissions are restored before any assertion, because a failed ASSERT returns early and the
    // temporary tree could not be cleaned up otherwise.
    auto both = remove_server_mods(game.string());
    ::chmod((game / "MODS" / "x").c_str(), 0700);
    ::chmod((game / ".data" / "y").c_str(), 0700);
    ASSERT_FALSE(both.ok());
    // Both folders are attempted, and their failures are joined with "; ", MODS first.
    EXPECT_EQ(both.error(), "Failed to remove MODS: Permission denied; Failed to remove .data: Permission denied");
}
