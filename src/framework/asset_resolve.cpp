// Maps a request address of the app scheme onto a packed asset.
#include "framework/assets.hpp"

namespace sorvel::assets {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
// On failure `bad` is how many bytes form the maximal ill-formed prefix, which
// becomes one replacement character.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char x = b(i + k);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (x < min || x > max) {
            bad = k;
            return 0;
        }
    }
    return len;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence(s, i, bad);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return out;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return utf8_lossy(bytes);
}

Result<ServedAsset> resolve(std::span<const EmbeddedAsset> assets, std::string_view request_uri,
                            std::string_view origin_prefix) {
    std::string_view uri = request_uri.substr(0, request_uri.find_first_of("?#"));
    std::string_view raw;
    if (uri.starts_with(origin_prefix)) raw = uri.substr(origin_prefix.size());
    if (raw.ends_with('/')) raw.remove_suffix(1);

    std::string path = percent_decode_lossy(raw);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    const std::string key = path.starts_with('/') ? path : "/" + path;

    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const std::string& candidate : candidates) {
        if (find(assets, candidate) == nullptr) continue;
        auto bytes = get(assets, candidate);
        // A stream that does not decompress counts as missing.
        if (!bytes) continue;
        // Typed by what is served: a fallback page is HTML whatever was asked.
        std::string mime = mime_for(candidate, *bytes);
        return ServedAsset{candidate, std::move(mime), std::move(*bytes)};
    }
    return Err("asset not found: " + path);
}

Result<ServedAsset> resolve(std::string_view request_uri, std::string_view origin_prefix) {
    auto served = resolve(table(), request_uri, origin_prefix);
    release_packed_pages();
    return served;
}

}  // namespace sorvel::assets
