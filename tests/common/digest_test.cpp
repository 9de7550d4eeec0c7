/*
 * Checks the digest helpers against fixed expected values: MD5 as Base64, SHA-1 as upper-case hex,
 * lower-case hex from hex_digest and the incremental Hasher, and the file variants. The file
 * variants must equal the in-memory digest of the same bytes and give the system's error text for
 * a path they cannot read.
 */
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
    // Two input bytes give four characters with one = of padding, and this row uses both of the
    // alphabet's non-alphanumeric characters.
    EXPECT_EQ(base64_encode(bytes, 2), "+/8=");
}

TEST(Digest, FilesAcrossBlockBoundariesMatchTheBufferDigest) {
    TempDir dir;
    // Empty, one byte under 65536, exactly 65536, and well past it at a size that is not a
    // multiple.
    for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{200001}}) {
        std::string data(size, '\0');
        // Bytes that depend on their position, so a piece read twice or skipped at a boundary
        // changes the digest.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 7));
        fs::path p = dir / ("f" + std::to_string(size));
        write_file(p, data);
        auto md5 = md5_base64_file(p);
        auto sha = sha1_file(p);
        ASSERT_TRUE(md5.ok() && sha.ok());
        EXPECT_EQ(*md5, md5_base64(data)) << size;
        // A 16-byte MD5 digest is 24 Base64 characters, padding included.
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

TEST(Digest, LowerHexDigestsFedWholeOrInPieces) {
    struct Case {
        DigestKind kind;
        const char* empty;
        const char* abc;
    };
    const Case cases[] = {
        {DigestKind::md5, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
        {DigestKind::sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestKind::sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    TempDir dir;
    write_file(dir / "abc", "abc");
    for (const auto& c : cases) {
        EXPECT_EQ(hex_digest("", c.kind), c.empty);
        EXPECT_EQ(hex_digest("abc", c.kind), c.abc);
        Hasher h(c.kind);
        EXPECT_EQ(h.hex(), c.empty);
        h.update("a");
        // An empty update must leave the running state as it was.
        h.update("");
        h.update("bc");
        EXPECT_EQ(h.hex(), c.abc);
        EXPECT_EQ(h.hex(), c.empty);  // starts over
        auto file = hex_digest_file(dir / "abc", c.kind);
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(*file, c.abc);
    }
    EXPECT_FALSE(hex_digest_file(dir / "missing", DigestKind::sha256).ok());
}
