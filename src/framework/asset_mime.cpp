// Content types for served assets: by signature first, then by extension.
#include <array>
#include <cstring>

#include "common/text.hpp"
#include "framework/assets.hpp"

namespace sorvel::assets {
namespace {

// The size is checked first so memcmp never reads past the content; a signature longer than the
// content never matches.
bool starts_with(std::span<const uint8_t> content, std::string_view sig) {
    return content.size() >= sig.size() && std::memcmp(content.data(), sig.data(), sig.size()) == 0;
}

// Gives null when no signature matches, which lets mime_for fall back to the extension.
const char* by_signature(std::span<const uint8_t> c) {
    using namespace std::string_view_literals;
    if (starts_with(c, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    // Needs 12 bytes because a second four-byte marker is compared at offset 8.
    if (c.size() >= 12 && starts_with(c, "RIFF"sv) && std::memcmp(c.data() + 8, "WEBP", 4) == 0) {
        return "image/webp";
    }
    if (starts_with(c, "wOF2"sv)) return "application/font-woff";
    if (starts_with(c, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
    return nullptr;
}

struct ExtensionType {
    std::string_view ext;
    const char* mime;
};

// Searched in order and the first matching extension wins. An extension absent here, such as png,
// is typed only by its signature, or else falls through to text/html.
constexpr std::array kByExtension{
    ExtensionType{"js", "text/javascript"},
    ExtensionType{"mjs", "text/javascript"},
    ExtensionType{"css", "text/css"},
    ExtensionType{"less", "text/css"},
    ExtensionType{"sass", "text/css"},
    ExtensionType{"styl", "text/css"},
    ExtensionType{"html", "text/html"},
    ExtensionType{"json", "application/json"},
    ExtensionType{"jsonld", "application/ld+json"},
    ExtensionType{"txt", "text/plain"},
    ExtensionType{"csv", "text/csv"},
    ExtensionType{"ico", "image/vnd.microsoft.icon"},
    ExtensionType{"mp4", "video/mp4"},
    ExtensionType{"rtf", "application/rtf"},
    ExtensionType{"bin", "application/octet-stream"},
};

}  // namespace

std::string mime_for(std::string_view path, std::span<const uint8_t> content) {
    // Only the last path segment counts, so a dot in a directory name gives no extension: "/a.b/c"
    // has an empty one, and "/x/y.tar.json" has "json".
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    auto dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);

    // SVG is decided before any signature check, so content can never retype it.
    if (iequals(ext, "svg")) return "image/svg+xml";
    if (const char* m = by_signature(content)) return m;
    for (const auto& e : kByExtension) {
        if (iequals(ext, e.ext)) return e.mime;
    }
    return "text/html";
}

}  // namespace sorvel::assets
