/*
 * Checks that safe_join and safe_join_text agree on joining a relative path under a base folder.
 * "." and empty components are dropped and a trailing slash is removed, while absolute paths, any
 * component that is exactly "..", and paths containing NUL are refused with the same message from
 * both.
 */
#include "common/safe_path.hpp"

#include <gtest/gtest.h>

using namespace sorvel;

TEST(SafePath, JoinsRelativePathsInsideTheBase) {
    struct Case {
        const char* rel;
        const char* want;
    };
    // "./x//y/" shows the normalising: "." and empty components vanish and the trailing slash
    // goes, giving "/g/x/y"; "" joins to the base itself.
    const Case cases[] = {
        {"a.dll", "/g/a.dll"},
        {"Data/Cars/car.bin", "/g/Data/Cars/car.bin"},
        {"./x//y/", "/g/x/y"},
        {"", "/g"},
        {"a..b/..c/d..", "/g/a..b/..c/d.."},  // dots inside names are ordinary
        {"back\\slash", "/g/back\\slash"},     // only "/" separates
    };
    for (const auto& c : cases) {
        auto r = safe_join("/g", c.rel);
        ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
        EXPECT_EQ(r->string(), c.want) << c.rel;
        EXPECT_EQ(safe_join_text("/g", c.rel).value(), c.want) << c.rel;
    }
}

TEST(SafePath, RefusesPathsThatLeaveTheBase) {
    struct Case {
        std::string rel;
        const char* error;
    };
    // A ".." is refused even where it would stay inside the base, as in "a/.."; the NUL case,
    // built with an explicit length of 7, is refused for the NUL although it also holds "..".
    const Case cases[] = {
        {"/etc/passwd", "absolute path refused: /etc/passwd"},
        {"..", "path with '..' refused: .."},
        {"../x", "path with '..' refused: ../x"},
        {"a/../../x", "path with '..' refused: a/../../x"},
        {"a/..", "path with '..' refused: a/.."},
        {std::string("a\0/../b", 7), "path with a NUL byte refused"},
    };
    for (const auto& c : cases) {
        auto r = safe_join("/g", c.rel);
        ASSERT_FALSE(r.ok()) << c.rel;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(safe_join_text("/g", c.rel).error(), c.error);
    }
    EXPECT_TRUE(has_parent_component("x/../y"));
    // A component of three dots is an ordinary name; only one that is exactly ".." counts.
    EXPECT_FALSE(has_parent_component("x/.../y"));
}
