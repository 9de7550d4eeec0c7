// Path text operations the page may ask for.
#include <gtest/gtest.h>

#include "framework/path_ops.hpp"

namespace sorvel::fw {
namespace {

// Repeated slashes and dot segments collapse, a leading .. survives on a relative path but is
// dropped at the root of an absolute one, and an empty result becomes a single dot.
TEST(PathOps, Normalize) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"//", "/"},
        {"a", "a"},
        {"a/", "a"},
        {"a//b", "a/b"},
        {"a/./b", "a/b"},
        {"a/b/..", "a"},
        {"a/..", "."},
        {"../a", "../a"},
        {"a/../../b", "../b"},
        {"/..", "/"},
        {"/../a/./b//c/", "/a/b/c"},
        {"/home/user/Games/../NFSW", "/home/user/NFSW"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

TEST(PathOps, Join) {
    EXPECT_EQ(join_paths({"/home/user", "Games", "NFSW"}), "/home/user/Games/NFSW");
    // A later absolute piece discards everything before it, so the home prefix vanishes.
    EXPECT_EQ(join_paths({"/home/user/", "/opt", "x"}), "/opt/x");
    EXPECT_EQ(join_paths({"a", "", "b"}), "a/b");
    EXPECT_EQ(join_paths({"a", "../.."}), "..");
    // With no pieces the result is the same single dot that an empty path normalizes to.
    EXPECT_EQ(join_paths({}), ".");
}

}  // namespace
}  // namespace sorvel::fw
