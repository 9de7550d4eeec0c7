// The table packed from the real front-end build.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "framework/assets.hpp"

namespace sorvel::assets {
namespace {

// Builds a CSP hash source: the SHA-256 digest, base64-encoded by EVP_EncodeBlock and wrapped as
// 'sha256-…'. A 32-byte digest encodes to 44 characters, plus 8 before and 1 after makes the 53
// checked below; the 64-byte buffer holds those 44 and the terminating NUL.
std::string digest_source(const std::vector<uint8_t>& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Scripts are told apart by extension alone.
bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

TEST(RealAssetTable, ServesTheIndexPage) {
    auto index = get("/index.html");
    ASSERT_TRUE(index.has_value());
    std::string html(index->begin(), index->end());
    EXPECT_NE(html.find("<title>Sorvel Launcher</title>"), std::string::npos);
    // The window's CSP forbids inline scripts: every script is a file.
    EXPECT_EQ(html.find("<script>"), std::string::npos);

    auto served = resolve("app://localhost/", "app://localhost");
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->mime, "text/html");
    // The index must be the same bytes whether read by key or served for / or /index.html.
    EXPECT_EQ(served->bytes, *index);
    auto again = resolve("app://localhost/index.html", "app://localhost");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->bytes, *index);
}

TEST(RealAssetTable, EveryEntryDecompressesAndScriptsHaveDigests) {
    const auto t = table();
    ASSERT_FALSE(t.empty());
    std::vector<std::string> expected_digests;
    bool has_script = false, has_favicon = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(std::string(t[i].key));
        if (i > 0) {
            // Strictly ascending keys also prove there are no duplicates.
            EXPECT_LT(t[i - 1].key, t[i].key);  // sorted, no duplicates
        }
        EXPECT_TRUE(t[i].key.starts_with('/'));
        auto bytes = get(t[i].key);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), t[i].size);
        // A read gives the packed pages back; the next read maps them in
        // again, and no neighbour lost a byte.
        EXPECT_EQ(get(t[i].key), bytes);
        if (i > 0) {
            // Reading the previous key again after the current one checks that the current read
            // left its neighbour's bytes intact.
            EXPECT_EQ(get(t[i - 1].key)->size(), t[i - 1].size);
        }
        if (is_script(t[i].key)) {
            has_script = true;
            expected_digests.push_back(digest_source(*bytes));
            EXPECT_EQ(mime_for(t[i].key, *bytes), "text/javascript");
        }
        if (t[i].key == "/favicon.ico") {
            has_favicon = true;
            EXPECT_EQ(mime_for(t[i].key, *bytes), "image/vnd.microsoft.icon");
        }
    }
    EXPECT_TRUE(has_script);
    EXPECT_TRUE(has_favicon);
    const auto digests = script_digests();
    // expected_digests fills in key order, so script_digests must list one digest per script in
    // that same order.
    ASSERT_EQ(digests.size(), expected_digests.size());
    for (std::size_t i = 0; i < digests.size(); ++i) {
        EXPECT_EQ(digests[i].size(), 53u);
        EXPECT_EQ(digests[i], expected_digests[i]);
    }
}

// How many of the pages wholly inside [p, p + n) this process has mapped in,
// from the "present" bit of /proc/self/pagemap; -1 when it cannot be read.
int pages_mapped_in(const uint8_t* p, std::size_t n) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    // first rounds the start up to a page boundary and end rounds the end down, so only whole
    // pages count. Example with 4096-byte pages: start 5000 and n 10000 give first 2 and end 3,
    // one page.
    const std::uintptr_t first = (start + page - 1) / page, end = (start + n) / page;
    int fd = open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0) return -1;
    int mapped = 0;
    for (std::uintptr_t i = first; i < end; ++i) {
        uint64_t entry = 0;
        // Each pagemap entry is 8 bytes at page index times 8, with the present flag in bit 63; a
        // short read makes the whole count -1.
        if (pread(fd, &entry, sizeof entry, off_t(i * sizeof entry)) != sizeof entry) {
            mapped = -1;
            break;
        }
        mapped += (entry >> 63) & 1;
    }
    close(fd);
    return mapped;
}

TEST(RealAssetTable, AReadGivesThePackedPagesBack) {
    const auto t = table();
    ASSERT_FALSE(t.empty());
    const uint8_t* lo = t[0].data;
    const uint8_t* hi = t[0].data + t[0].stored_size;
    for (const EmbeddedAsset& a : t) {
        lo = std::min(lo, a.data);
        hi = std::max(hi, a.data + a.stored_size);
    }
    const std::size_t span = std::size_t(hi - lo);
    // The packed streams must span more than 16 pages of 4096 bytes for the page counts to mean
    // anything.
    ASSERT_GT(span, 16u * 4096u);
    // Touching the streams maps their pages in.
    const volatile uint8_t* packed = lo;
    // A read every 512 bytes touches every page, and the volatile pointer keeps the compiler from
    // dropping those reads.
    for (std::size_t i = 0; i < span; i += 512) (void)packed[i];
    const int before = pages_mapped_in(lo, span);
    // Without access to pagemap the test is skipped, not failed.
    if (before < 0) GTEST_SKIP() << "/proc/self/pagemap cannot be read here";
    EXPECT_GT(before, 0);

    // Whichever key is read, none of the packed pages stays mapped.
    auto bytes = get(t.back().key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(pages_mapped_in(lo, span), 0);
    (void)packed[span / 2];
    auto served = resolve(std::string("app://localhost") + std::string(t.back().key), "app://localhost");
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->bytes, *bytes);
    EXPECT_EQ(pages_mapped_in(lo, span), 0);
}

}  // namespace
}  // namespace sorvel::assets
