// Content types of served assets.
#include <gtest/gtest.h>

#include <string>

#include "framework/assets.hpp"

namespace sorvel::assets {
namespace {

// Views the string's bytes without copying them, since mime_for takes a byte span.
std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The length is given explicitly so that embedded zero bytes, as in the next three constants, are
// kept. A plain literal would end at the first zero.
const std::string kPng("\x89PNG\r\n\x1a\n....", 12);
const std::string kWebp("RIFF\x10\x00\x00\x00WEBPVP8 ", 16);
const std::string kWoff2("wOF2\x00\x01\x00\x00", 8);
const std::string kIco("\x00\x00\x01\x00\x01\x00", 6);
const std::string kText = "hello";

// Image and font types come only from content signatures. ".png", ".woff2" and ".wasm" named files
// without a matching signature fall back to "text/html", like names with no extension. ".svg" is
// the exception: it goes by name alone. Extensions are matched case-insensitively, and only the
// one after the last dot of the last path segment counts. "/dir.js/file" has none, and
// "/archive.tar.js" is JavaScript.
TEST(AssetMime, SignatureThenExtension) {
    struct Case {
        const char* path;
        const std::string& content;
        const char* mime;
    };
    const Case cases[] = {
        // Signatures win over the extension...
        {"/imgs/01.png", kPng, "image/png"},
        {"/media/icon-pruv.webp", kWebp, "image/webp"},
        {"/media/font-latin.woff2", kWoff2, "application/font-woff"},
        {"/favicon.ico", kIco, "image/vnd.microsoft.icon"},
        {"/misnamed.js", kPng, "image/png"},
        {"/noext", kWebp, "image/webp"},
        // ...except for ".svg", which goes by name alone.
        {"/logo.svg", kText, "image/svg+xml"},
        {"/logo.svg", kPng, "image/svg+xml"},
        {"/LOGO.SVG", kText, "image/svg+xml"},
        // By the last extension.
        {"/assets/app.js", kText, "text/javascript"},
        {"/assets/app.mjs", kText, "text/javascript"},
        {"/a.css", kText, "text/css"},
        {"/a.less", kText, "text/css"},
        {"/a.sass", kText, "text/css"},
        {"/a.styl", kText, "text/css"},
        {"/index.html", kText, "text/html"},
        {"/a.json", kText, "application/json"},
        {"/a.jsonld", kText, "application/ld+json"},
        {"/index.txt", kText, "text/plain"},
        {"/a.csv", kText, "text/csv"},
        {"/broken.ico", kText, "image/vnd.microsoft.icon"},
        {"/a.mp4", kText, "video/mp4"},
        {"/a.rtf", kText, "application/rtf"},
        {"/a.bin", kText, "application/octet-stream"},
        {"/archive.tar.js", kText, "text/javascript"},
        {"/a.JS", kText, "text/javascript"},
        // Anything else, and no extension at all.
        {"/a.woff2", kText, "text/html"},
        {"/a.wasm", kText, "text/html"},
        {"/settings", kText, "text/html"},
        {"/dir.js/file", kText, "text/html"},
        {"/trailing.", kText, "text/html"},
        {"", std::string(), "text/html"},
        // Too short to carry a signature.
        {"/short.png", std::string("\x89PN", 3), "text/html"},
        {"/riff.bin", std::string("RIFF\0\0\0\0WAVE", 12), "application/octet-stream"},
    };
    // The path is streamed into the failure message so a failing row can be told apart from the
    // others.
    for (const auto& c : cases) {
        EXPECT_EQ(mime_for(c.path, bytes(c.content)), c.mime) << c.path;
    }
}

}  // namespace
}  // namespace sorvel::assets
