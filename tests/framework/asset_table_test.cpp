// The table packed from the real front-end build.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "framework/assets.hpp"

namespace sorvel::assets {
namespace {

std::string digest_source(const std::vector<uint8_t>& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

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
    EXPECT_EQ(served->bytes, *index);
}

TEST(RealAssetTable, EveryEntryDecompressesAndScriptsHaveDigests) {
    const auto t = table();
    ASSERT_FALSE(t.empty());
    std::vector<std::string> expected_digests;
    bool has_script = false, has_favicon = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(std::string(t[i].key));
        if (i > 0) {
            EXPECT_LT(t[i - 1].key, t[i].key);  // sorted, no duplicates
        }
        EXPECT_TRUE(t[i].key.starts_with('/'));
        auto bytes = get(t[i].key);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), t[i].size);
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
    ASSERT_EQ(digests.size(), expected_digests.size());
    for (std::size_t i = 0; i < digests.size(); ++i) {
        EXPECT_EQ(digests[i].size(), 53u);
        EXPECT_EQ(digests[i], expected_digests[i]);
    }
}

}  // namespace
}  // namespace sorvel::assets
