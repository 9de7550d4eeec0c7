// Lookup and decompression of packed assets.
#include <zlib.h>

#include <algorithm>

#include "framework/assets.hpp"

namespace sorvel::assets {

const EmbeddedAsset* find(std::span<const EmbeddedAsset> assets, std::string_view key) {
    auto it = std::lower_bound(assets.begin(), assets.end(), key,
                               [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
    if (it == assets.end() || it->key != key) return nullptr;
    return &*it;
}

std::optional<std::vector<uint8_t>> get(std::span<const EmbeddedAsset> assets, std::string_view key) {
    const EmbeddedAsset* a = find(assets, key);
    if (a == nullptr || a->data == nullptr) return std::nullopt;

    std::vector<uint8_t> out(a->size);
    uLongf out_len = static_cast<uLongf>(out.size());
    uLong in_len = static_cast<uLong>(a->stored_size);
    // uncompress2 checks the stream's checksum and tells how much it read;
    // a stream that ends early, runs long or has bytes left over is corrupt.
    int rc = uncompress2(out.data(), &out_len, a->data, &in_len);
    if (rc != Z_OK || out_len != a->size || in_len != a->stored_size) return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> get(std::string_view key) { return get(table(), key); }

}  // namespace sorvel::assets
