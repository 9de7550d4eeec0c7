#include "common/digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kit/temp_dir.hpp"

using namespace sorvel;
using sorvel::testkit::TempDir;
using sorvel::testkit::write_file;
namespace fs = std::filesystem;

TEST(Digest, KnownValues) {
    EXPECT_EQ(md5_base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(md5_base64("abc"), "kAFQmDzST7DWlj99KOF/cg==");
    EXPECT_EQ(sha1_hex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(sha1_hex(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    const uint8_t bytes[] = {0xFB, 0xFF};
    EXPECT_EQ(base64_encode(bytes, 2), "+/8=");
}

TEST(Digest, FilesAcrossBlockBoundariesMatchTheBufferDigest) {
    TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{200001}}) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 7));
        fs::path p = dir / ("f" + std::to_string(size));
        write_file(p, data);
        auto md5 = md5_base64_file(p);
        auto sha = sha1_file(p);
        ASSERT_TRUE(md5.ok() && sha.ok());
        EXPECT_EQ(*md5, md5_base64(data)) << size;
        EXPECT_EQ(md5->size(), 24u);
        EXPECT_EQ(*sha, sha1_hex(data)) << size;
    }
}

TEST(Digest, UnreadableFilesGiveTheSystemsDescription) {
    TempDir dir;
    auto missing = md5_base64_file(dir / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto folder = sha1_file(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory");
}
