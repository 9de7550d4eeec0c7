/*
 * Exercises clean_mods, parse_links and restore_orig_files by building folder trees under a
 * TempDir, running the call and comparing what is left. snapshot flattens a tree into a map from
 * relative path to file content, link target or "/", so a whole tree compares with one EXPECT_EQ
 * before and after a call. lexists checks a path without following its last link, so a dangling
 * link still counts. The cases cover how .links lines are read, what a clean restores and removes,
 * that nothing outside the game folder changes, that a second call changes nothing, and that two
 * calls at once lose no file.
 */
#include "downloader/clean_mods.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "kit/process_state.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;

namespace {

// Everything below dir: files with their content, links with their target,
// folders as "/".
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // The iterator is built with no options, so it does not descend into linked folders. A folder
    // link appears once, with its target, and the link cycles the tests make cannot trap it.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        // The link test comes first because is_directory on an entry follows the link, so a folder
        // link would otherwise be recorded as "/".
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "/";
        else out[rel] = read_file(it->path());
    }
    return out;
}

// symlink_status does not follow the final link, so a dangling link counts as present here, where
// fs::exists would report it missing.
bool lexists(const fs::path& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; }

}  // namespace

TEST(CleanMods, LinksFileLinesKindsAndSeparators) {
    // Traced against the expected list: a CR before the newline is dropped ("b"), and a leading
    // plus and extra fields are accepted ("c"). "-0" reads as 0, "01" as 1, and an empty path is
    // kept. Lines are dropped for a kind other than 0 or 1, a trailing space, an empty or missing
    // kind, no tab, "+-1", two CRs, and 4294967297, which would wrap to 1 in 32 bits. The last
    // line counts without a newline.
    const std::string text =
        "a\t0\n"
        "b\t1\r\n"
        "c\t+1\textra\tfields\n"
        "d\t-0\n"
        "e\t2\n"
        "f\t1 \n"
        "g\t\n"
        "h\t\t1\n"
        "no tab at all\n"
        "\t1\n"
        "i\t01\n"
        "j\t4294967297\n"
        "k\t+-1\n"
        "l\t-1\n"
        "with space\t0\r\r\n"
        "last\t1";
    const auto entries = parse_links(text);
    std::vector<std::pair<std::string, int>> got;
    for (auto& e : entries) got.emplace_back(e.path, e.kind);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                       {"a", 0}, {"b", 1}, {"c", 1}, {"d", 0}, {"", 1}, {"i", 1}, {"last", 1}}));
}

// One game folder with every kind of trace a mod run leaves, links leading
// out of it and a sentinel folder outside that must come through unchanged.
TEST(CleanMods, RestoresThePlainGameAndTouchesNothingOutside) {
    TempDir tmp;
    const fs::path game = tmp / "game";
    const fs::path outside = tmp / "sentinel";
    write_file(outside / "victim.dll", "outside file");
    write_file(outside / "inner" / "backup.dll.orig", "outside backup");
    write_file(outside / "inner" / "backup.dll", "outside target");
    write_file(outside / "absolute.dll", "outside, named absolutely");
    // Taken before the clean and compared after it, so any change under the sentinel, through any
    // link or path below, fails the test.
    const auto sentinel_before = snapshot(outside);

    // Entries of .links.
    write_file(game / "MODS" / "m" / "data.bin", "mod data");
    // A kind-0 link with a .orig beside it: the backup takes the link's place, and the mod's own
    // file stays under MODS.
    fs::create_symlink(game / "MODS" / "m" / "data.bin", game / "data.bin");
    write_file(game / "data.bin.orig", "game data");
    fs::create_symlink(game / "nowhere", game / "dangling.dll");
    write_file(game / "dangling.dll.orig", "game dll");
    fs::create_directories(game / "MODS" / "m" / "cars");
    // A kind-1 folder link is removed, but the folder it leads to stays in MODS.
    fs::create_directory_symlink(game / "MODS" / "m" / "cars", game / "cars");
    // Dangling and listed as kind 1, this link is still there after the clean.
    fs::create_directory_symlink(game / "nowhere-dir", game / "dangling-dir");
    write_file(game / "added" / "deep" / "f.txt", "added by a mod");
    write_file(game / "plain.txt", "a mod's file, no backup");
    // Neither "2" nor "1 " parses, so these entries are dropped and their files stay.
    write_file(game / "kind2.txt", "kept");
    write_file(game / "blank-kind.txt", "kept");
    // Both links lead into the sentinel, and the entries that name paths through them must not
    // reach it.
    fs::create_directory_symlink(outside, game / "outlink");
    fs::create_directory_symlink(outside / "inner", game / "outlink-entry");
    write_file(game / "keep-root.txt", "still here");
    std::string links;
    links += "data.bin\t0\n";
    links += "dangling.dll\t0\r\n";
    links += "cars\t1\n";
    links += "dangling-dir\t1\n";
    links += "added\t+1\n";
    links += "plain.txt\t0\n";
    links += "kind2.txt\t2\n";
    links += "blank-kind.txt\t1 \n";
    // Absolute, parent-relative, empty and dot paths all point at or past the game folder; none
    // may change the sentinel.
    links += (outside / "absolute.dll").string() + "\t0\n";
    links += "../sentinel/victim.dll\t0\n";
    links += "\t1\n";
    links += ".\t1\n";
    links += "./\t1\n";
    links += "outlink/victim.dll\t0\n";
    links += "outlink/inner\t1\n";
    links += "outlink-entry\t1\n";  // the link itself goes, not what it points to
    write_file(game / ".links", links);

    // Backups elsewhere.
    write_file(game / "Data" / "Deep" / "er" / "track.bun.orig", "old track");
    write_file(game / "Data" / "Deep" / "er" / "track.bun", "modded track");
    write_file(game / ".hidden" / "h.dat.orig", "hidden old");
    write_file(game / "a.b.orig", "a.b old");
    // Only the lower-case suffix marks a backup, so this file and the bare ".orig" below keep
    // their names.
    write_file(game / "UPPER.ORIG", "not a backup");
    write_file(game / ".orig", "no extension");
    // The backup's target name is an existing folder, so the backup is left where it is.
    write_file(game / "folder-target.orig", "stays");
    fs::create_directories(game / "folder-target");
    write_file(game / "linked-target" / "z.dat.orig", "through a link");
    fs::create_directory_symlink(game / "linked-target", game / "Data" / "via-link");
    fs::create_directory_symlink(game / "Data", game / "Data" / "Deep" / "loop");  // a cycle
    // With the cycle above, this link back to the root would make a walk that follows links
    // endless; the clean must still return.
    fs::create_directory_symlink(game, game / "Data" / "root-loop");
    // This link leads to a sentinel folder that holds backup.dll.orig beside backup.dll; restoring
    // that backup would change the sentinel.
    fs::create_directory_symlink(outside / "inner", game / "Data" / "out-of-folder");

    // The mod loader.
    write_file(game / "lightfx.dll", "x");
    write_file(game / "ModManager.dat", "x");
    write_file(game / "PocoFoundation.dll", "x");
    write_file(game / "modules" / "m.asi", "x");

    clean_mods(game.string());

    EXPECT_EQ(snapshot(outside), sentinel_before);
    EXPECT_EQ(read_file(game / "data.bin"), "game data");
    EXPECT_FALSE(fs::is_symlink(game / "data.bin"));
    EXPECT_EQ(read_file(game / "MODS" / "m" / "data.bin"), "mod data");
    EXPECT_EQ(read_file(game / "dangling.dll"), "game dll");
    EXPECT_FALSE(lexists(game / "cars"));
    EXPECT_TRUE(fs::is_directory(game / "MODS" / "m" / "cars"));
    EXPECT_TRUE(fs::is_symlink(game / "dangling-dir"));
    EXPECT_FALSE(lexists(game / "added"));
    EXPECT_FALSE(lexists(game / "plain.txt"));
    EXPECT_EQ(read_file(game / "kind2.txt"), "kept");
    EXPECT_EQ(read_file(game / "blank-kind.txt"), "kept");
    EXPECT_EQ(read_file(game / "keep-root.txt"), "still here");
    EXPECT_TRUE(fs::is_symlink(game / "outlink"));
    EXPECT_FALSE(lexists(game / "outlink-entry"));
    EXPECT_FALSE(lexists(game / ".links"));

    EXPECT_EQ(read_file(game / "Data" / "Deep" / "er" / "track.bun"), "old track");
    EXPECT_FALSE(lexists(game / "Data" / "Deep" / "er" / "track.bun.orig"));
    EXPECT_EQ(read_file(game / ".hidden" / "h.dat"), "hidden old");
    EXPECT_EQ(read_file(game / "a.b"), "a.b old");
    EXPECT_EQ(read_file(game / "UPPER.ORIG"), "not a backup");
    EXPECT_EQ(read_file(game / ".orig"), "no extension");
    EXPECT_EQ(read_file(game / "folder-target.orig"), "stays");
    EXPECT_EQ(read_file(game / "linked-target" / "z.dat"), "through a link");

    for (const char* f : {"lightfx.dll", "ModManager.dat", "PocoFoundation.dll", "modules"})
        EXPECT_FALSE(lexists(game / f)) << f;
    // A scripts folder exists after the clean, though the test never made one.
    EXPECT_TRUE(fs::is_directory(game / "scripts"));

    // A second call finds nothing more to do.
    const auto after = snapshot(game);
    clean_mods(game.string());
    EXPECT_EQ(snapshot(game), after);
}

// The unreadable .links is kept as it is and none of its entries is acted on, while backups are
// still restored and loader files still removed.
TEST(CleanMods, ALinksFileThatIsNotUtf8IsKeptUnread) {
    TempDir game;
    write_file(game / "mod.dll", "listed, but the list cannot be read");
    write_file(game / ".links", "mod.dll\t0\n\xff\xfe broken\t0\n");
    write_file(game / "x.orig", "restored anyway");
    write_file(game / "lightfx.dll", "x");
    clean_mods(game.path().string());
    EXPECT_EQ(read_file(game / ".links"), "mod.dll\t0\n\xff\xfe broken\t0\n");
    EXPECT_EQ(read_file(game / "mod.dll"), "listed, but the list cannot be read");
    EXPECT_EQ(read_file(game / "x"), "restored anyway");
    EXPECT_FALSE(fs::exists(game / "lightfx.dll"));
}

// A missing game folder is created and holds only an empty scripts folder.
TEST(CleanMods, AMissingGameFolderGetsItsScriptsFolderAndAnEmptyPathNothing) {
    TempDir tmp;
    clean_mods((tmp / "new" / "game").string());
    EXPECT_TRUE(fs::is_directory(tmp / "new" / "game" / "scripts"));
    EXPECT_EQ(snapshot(tmp / "new"), (std::map<std::string, std::string>{{"game", "/"}, {"game/scripts", "/"}}));

    {
        // With the working directory at tmp, an empty path taken as the current folder would
        // create tmp/scripts; the check below rules that out.
        CwdGuard in(tmp.path().string());
        clean_mods("");
    }
    EXPECT_FALSE(fs::exists(tmp / "scripts"));
}

// The page's watch and the game-exit watcher may clean at the same moment;
// every game file must come back, none lost to the other call.
TEST(CleanMods, CallsAtTheSameTimeLoseNoRestoredFile) {
    // Each round lays 150 root links with backups and 150 modded files with backups under Sub,
    // then cleans with two threads at once.
    TempDir game;
    for (int round = 0; round < 5; ++round) {
        std::string links;
        for (int i = 0; i < 150; ++i) {
            const std::string name = "f" + std::to_string(i) + ".dat";
            write_file(game / (name + ".orig"), "game " + name);
            write_file(game / "MODS" / name, "mod " + name);
            // create_symlink fails if the name exists, and from the second round on it holds the
            // file the previous round restored.
            fs::remove(game / name);
            fs::create_symlink(game / "MODS" / name, game / name);
            links += name + "\t0\n";
            write_file(game / "Sub" / (name + ".orig"), "sub " + name);
            write_file(game / "Sub" / name, "modded sub " + name);
        }
        write_file(game / ".links", links);
        std::thread a([&] { clean_mods(game.path().string()); });
        std::thread b([&] { clean_mods(game.path().string()); });
        a.join();
        b.join();
        for (int i = 0; i < 150; ++i) {
            const std::string name = "f" + std::to_string(i) + ".dat";
            ASSERT_EQ(read_file(game / name), "game " + name) << round << " " << name;
            ASSERT_EQ(read_file(game / "Sub" / name), "sub " + name) << round << " " << name;
            ASSERT_FALSE(lexists(game / (name + ".orig")));
        }
    }
}

// Backups under the given root are restored, a link leading out of the root is not followed, and a
// missing root raises no error.
TEST(CleanMods, RestoreOrigFilesWorksOnAnyFolderAndStaysInIt) {
    TempDir tmp;
    write_file(tmp / "outside" / "o.txt.orig", "outside");
    write_file(tmp / "root" / "in" / "i.txt.orig", "inside");
    fs::create_directory_symlink(tmp / "outside", tmp / "root" / "in" / "out");
    restore_orig_files(tmp / "root");
    EXPECT_EQ(read_file(tmp / "root" / "in" / "i.txt"), "inside");
    EXPECT_TRUE(fs::exists(tmp / "outside" / "o.txt.orig"));
    EXPECT_FALSE(fs::exists(tmp / "outside" / "o.txt"));
    restore_orig_files(tmp / "missing");  // nothing to do, no failure
}
