#include "common/atomic_write.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
namespace fs = std::filesystem;

namespace {

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(AtomicWrite, ReplacesOnlyWhenCommitted) {
    TempDir dir;
    const fs::path dest = dir / "game.exe";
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
    auto missing = write_file_atomic(dir / "no/such/folder/f.bin", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");

    fs::create_directories(dir / "taken");
    write_file(dir / "taken/inside", "keep");
    auto over_folder = write_file_atomic(dir / "taken", "x");
    ASSERT_FALSE(over_folder.ok());
    EXPECT_EQ(read_file(dir / "taken/inside"), "keep");
    EXPECT_EQ(entries(dir.path()), 1u);  // the temporary file is gone
}
