/*
 * Checks that AtomicFile and write_file_atomic show new content at a destination only on commit.
 * The old file and its mode must survive a dropped, restarted or failed write, and no extra
 * directory entry may remain, even after the writer is killed. It also checks the temporary-name
 * pattern of is_temp_file_name, and that remove_dead_temp_files removes a leftover whose pid is
 * dead and whose lock is free while keeping the rest. Most checks count directory entries with
 * entries(), so a stray temporary name shows up as one entry too many.
 */
#include "common/atomic_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "kit/temp_dir.hpp"
#include "kit/write_fault.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;

namespace {

// Counts every entry directly in dir, files and folders alike, without descending; a single stray
// temporary name raises the count the tests compare against.
std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(AtomicWrite, ReplacesOnlyWhenCommitted) {
    TempDir dir;
    const fs::path dest = dir / "game.exe";
    // The mode 0750 is set next, so the commit below can be checked to keep the replaced file's
    // permissions.
    write_file(dest, "old content");
    ::chmod(dest.c_str(), 0750);
    {
        auto f = AtomicFile::create(dest);
        ASSERT_TRUE(f.ok()) << f.error();
        ASSERT_TRUE(f->write("half").ok());
        EXPECT_EQ(read_file(dest), "old content");  // nothing shows before the commit
    }  // dropped without commit
    EXPECT_EQ(read_file(dest), "old content");
    EXPECT_EQ(entries(dir.path()), 1u);

    auto f = AtomicFile::create(dest);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write("discarded").ok());
    // restart throws away the bytes written so far; only the two writes after it reach the file.
    ASSERT_TRUE(f->restart().ok());
    ASSERT_TRUE(f->write("new ").ok());
    ASSERT_TRUE(f->write("content").ok());
    ASSERT_TRUE(f->commit().ok());
    EXPECT_EQ(read_file(dest), "new content");
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, static_cast<fs::perms>(0750));
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicWrite, FailuresLeaveNothingBehind) {
    TempDir dir;
    // The parent folders do not exist, so the write fails and the error is the system's text for
    // ENOENT.
    auto missing = write_file_atomic(dir / "no/such/folder/f.bin", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");

    fs::create_directories(dir / "taken");
    write_file(dir / "taken/inside", "keep");
    // The destination is a folder holding a file, so the replace must fail without touching that
    // file, and no temporary entry may stay beside it.
    auto over_folder = write_file_atomic(dir / "taken", "x");
    ASSERT_FALSE(over_folder.ok());
    EXPECT_EQ(read_file(dir / "taken/inside"), "keep");
    EXPECT_EQ(entries(dir.path()), 1u);  // the temporary file is gone
}

// EXPECT_EXIT runs the block in a child, and SIGKILL runs no destructors, so nothing tidies up
// after the kill. Each writer holds 4 MiB (four chunks of 1 << 20 bytes) when it dies. Only
// keep.bin with its old content may remain, so none of the three pending files may ever have had a
// name in the folder.
TEST(AtomicWriteDeathTest, AKilledWriterLeavesNoFileBehind) {
    TempDir dir;
    write_file(dir / "keep.bin", "old");
    // The writer dies with its temporary file half written and open.
    EXPECT_EXIT(
        {
            auto f = AtomicFile::create(dir / "keep.bin");
            auto g = AtomicFile::create(dir / "new.bin");
            auto spool = open_unnamed_file(dir.path());
            if (!f.ok() || !g.ok() || !spool.ok()) std::_Exit(1);
            const std::string chunk(1 << 20, 'x');
            for (int i = 0; i < 4; ++i)
                if (!f->write(chunk).ok() || !g->write(chunk).ok()) std::_Exit(2);
            if (::write(*spool, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::_Exit(3);
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(read_file(dir / "keep.bin"), "old");
}

TEST(AtomicWrite, UnnamedWhileWrittenAndReplacesAnExistingFile) {
    TempDir dir;
    write_file(dir / "f.bin", "old");
    auto f = AtomicFile::create(dir / "f.bin");
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_TRUE(f->temp_path().empty());  // this file system has unnamed files
    ASSERT_TRUE(f->write("new").ok());
    EXPECT_EQ(entries(dir.path()), 1u);
    ASSERT_TRUE(f->commit().ok());
    EXPECT_EQ(read_file(dir / "f.bin"), "new");
    ASSERT_TRUE(write_file_atomic(dir / "g.bin", "fresh").ok());  // no file there before
    EXPECT_EQ(read_file(dir / "g.bin"), "fresh");
    EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(AtomicWrite, TemporaryFileNames) {
    struct Case {
        const char* name;
        long pid;  // 0: not a temporary file name
    };
    // The accepted form is a dot, a name, a dot, a positive pid, a dash, a counter and .tmp; each
    // rejected row breaks one part: no leading dot, no numbers, an empty counter, an empty pid, no
    // name, a non-digit, pid 0, or a pid too large for long.
    const Case cases[] = {
        {".a.bin.1234-0.tmp", 1234}, {".sorvel.77-12.tmp", 77}, {".x.y.z.5-5.tmp", 5},
        {"a.bin.1234-0.tmp", 0},     {".a.bin.tmp", 0},         {".a.bin.12-.tmp", 0},
        {".a.bin.-3.tmp", 0},        {".12-3.tmp", 0},          {".a.bin.1x-3.tmp", 0},
        {".a.0-1.tmp", 0},           {".a.99999999999999999999-1.tmp", 0}, {".mod.tmp", 0},
    };
    for (const auto& c : cases) {
        long pid = 0;
        EXPECT_EQ(is_temp_file_name(c.name, pid), c.pid != 0) << c.name;
        if (c.pid) {
            EXPECT_EQ(pid, c.pid) << c.name;
        }
    }
}

TEST(AtomicWrite, LeftoversOfDeadWritersAreRemoved) {
    TempDir dir;
    // A pid that is certainly free: a child that has been reaped.
    pid_t child = ::fork();
    // The child exits at once; waitpid reaps it, so its pid no longer belongs to a running
    // process.
    if (child == 0) std::_Exit(0);
    ASSERT_GT(child, 0);
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    const std::string dead = std::to_string(child), self = std::to_string(::getpid());

    const std::string dead_leftover = ".a.bin." + dead + "-0.tmp";
    const std::string locked = ".b.bin." + dead + "-1.tmp";  // its writer holds the lock
    // Kept for different reasons: this process's pid and pid 1 are alive, .mod.tmp and a.bin do
    // not match the pattern, and locked has a dead pid but a held lock.
    const std::vector<std::string> kept = {".c.bin." + self + "-0.tmp", ".d.bin.1-0.tmp", ".mod.tmp", "a.bin",
                                           locked};
    write_file(dir / dead_leftover, "partial");
    for (auto& k : kept) write_file(dir / k, "x");
    fs::create_directories(dir / ("sub." + dead + "-2.tmp"));  // folders are never touched
    // flock locks belong to this open file description, so the lock counts as taken even against
    // another open made in this same process.
    int lock_fd = ::open((dir / locked).c_str(), O_RDONLY);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);

    // Only dead_leftover is removed; the folder with a dead pid in its name is not counted.
    EXPECT_EQ(remove_dead_temp_files(dir.path()), 1u);
    EXPECT_FALSE(fs::exists(dir / dead_leftover));
    for (auto& k : kept) EXPECT_TRUE(fs::exists(dir / k)) << k;
    ::close(lock_fd);
    // With the lock released, the dead writer's second file becomes removable, so exactly one more
    // goes.
    EXPECT_EQ(remove_dead_temp_files(dir.path()), 1u);  // now unlocked
    EXPECT_EQ(remove_dead_temp_files(dir / "missing"), 0u);
}

TEST(AtomicWrite, AWriteErrorAtTheFlushOrTheCloseLeavesTheOldFileAsItWas) {
    struct Case {
        const char* what;
        bool old_file;
        AtomicFile::Flush flush;
        int flush_err, close_err;
        const char* error;
    };
    // Each row picks the failing step and its errno; error is the strerror text commit must
    // return.
    const Case cases[] = {
        {"close over a file", true, AtomicFile::Flush::no, 0, EIO, "Input/output error"},
        {"close over a file, flushed", true, AtomicFile::Flush::yes, 0, EIO, "Input/output error"},
        {"flush over a file", true, AtomicFile::Flush::yes, EIO, 0, "Input/output error"},
        {"close, quota full", true, AtomicFile::Flush::no, 0, EDQUOT, "Disk quota exceeded"},
        {"close of a new file", false, AtomicFile::Flush::no, 0, EIO, "Input/output error"},
    };
    const std::string old(3 << 20, 'o');  // more than one piece of a copy
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path dest = dir / "f.bin";
        if (c.old_file) write_file(dest, old);
        Status st;
        {
            // The fault applies only inside this scope, so the retry after it runs without it.
            WriteFault fault(dest, c.flush_err, c.close_err);
            auto f = AtomicFile::create(dest);
            ASSERT_TRUE(f.ok()) << f.error();
            // 1 MiB of new bytes against 3 MiB of old ones, so a partly replaced file cannot equal
            // old.
            ASSERT_TRUE(f->write(std::string(1 << 20, 'n')).ok());
            st = f->commit(c.flush);
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.error);
        if (c.old_file) {
            // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB.
            EXPECT_TRUE(read_file(dest) == old) << "the old file is not as it was";
            EXPECT_EQ(entries(dir.path()), 1u) << "a temporary name is left";
        } else {
            EXPECT_EQ(entries(dir.path()), 0u);
        }
        // The same write without the fault takes the name.
        ASSERT_TRUE(write_file_atomic(dest, "new").ok());
        EXPECT_EQ(read_file(dest), "new");
        EXPECT_EQ(entries(dir.path()), 1u);
    }
}
