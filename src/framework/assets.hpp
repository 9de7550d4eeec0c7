#pragma once
// The front end compiled into the executable, and the rules by which the
// asset scheme maps a request address onto it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sorvel::assets {

// One packed file. `data` points at its compressed stream in read-only data.
struct EmbeddedAsset {
    std::string_view key;  // request path with a leading "/", e.g. "/index.html"
    const uint8_t* data;
    std::size_t stored_size;
    std::size_t size;  // size once decompressed
};

// The packed table (generated at build time), sorted by key.
std::span<const EmbeddedAsset> table();
// 'sha256-<base64>' digests of every packed script, in table order.
std::span<const std::string_view> script_digests();

// Decompressed bytes of one key, or nothing when the key is absent or its
// stream does not decompress. Keys are compared exactly.
std::optional<std::vector<uint8_t>> get(std::string_view key);

// Unmaps the pages of the packed streams. They are read-only pages of the
// executable, and a read maps in far more of them than it reads (the kernel
// maps whole cached runs of a file at a fault): left alone, what the requests
// have touched (ten backgrounds over a slideshow's round, say) would stay in
// the process for good. A later read maps them in again from the file.
void release_packed_pages();
// The same for any table; pages that are not read-only pages of a file (a
// table built at run time) are left alone.
void release_pages(std::span<const EmbeddedAsset> assets);

struct ServedAsset {
    std::string key;   // the key that was found
    std::string mime;  // Content-Type
    std::vector<uint8_t> bytes;
};

// Maps a request address (e.g. "app://localhost/imgs/%30%31.png?x") to the
// asset to serve, with fallbacks; "asset not found: <path>" when none exists.
// The content type is that of the key actually served. Over the packed
// table, `get` and `resolve` then give the packed pages back.
Result<ServedAsset> resolve(std::string_view request_uri, std::string_view origin_prefix);

// Content type from the requested path and the content's signature.
std::string mime_for(std::string_view path, std::span<const uint8_t> content);

// The same operations over any table sorted by key (byte order), so the
// rules can be exercised on a small table of one's own.
const EmbeddedAsset* find(std::span<const EmbeddedAsset> assets, std::string_view key);
std::optional<std::vector<uint8_t>> get(std::span<const EmbeddedAsset> assets, std::string_view key);
Result<ServedAsset> resolve(std::span<const EmbeddedAsset> assets, std::string_view request_uri,
                            std::string_view origin_prefix);

// Percent-decodes `text` and returns it as UTF-8: a "%" not followed by two
// hex digits stays as it is; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace sorvel::assets
