// Lookup and decompression of packed assets.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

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

namespace {

// Whether [lo, hi) lies wholly in read-only mappings of a file that hold
// no private copies of pages (as relocated data does), from /proc/self/smaps.
// Unmapped, such pages read back from the file; any other page would read
// back as zeros or as the file was before the copy.
bool read_only_file_pages(std::uintptr_t lo, std::uintptr_t hi) {
    FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (smaps == nullptr) return false;
    char* line = nullptr;
    std::size_t cap = 0;
    std::uintptr_t covered = lo;
    bool ok = true, in_range = false;
    while (ok && getline(&line, &cap, smaps) > 0) {
        unsigned long start = 0, end = 0, offset = 0, inode = 0, kb = 0;
        char perms[5] = {}, dev[32] = {};
        if (std::sscanf(line, "%lx-%lx %4s %lx %31s %lu", &start, &end, perms, &offset, dev, &inode) == 6) {
            in_range = false;
            if (covered >= hi) break;  // the last covering mapping's fields are read
            if (end <= covered) continue;
            ok = start <= covered && perms[1] != 'w' && inode != 0;
            in_range = true;
            covered = end;
        } else if (in_range && std::sscanf(line, "Anonymous: %lu kB", &kb) == 1) {
            ok = kb == 0;
        }
    }
    std::free(line);
    std::fclose(smaps);
    return ok && covered >= hi;
}

using PageRange = std::pair<std::uintptr_t, std::uintptr_t>;

// The pages wholly inside the streams of `assets`; none where they do not lie
// in read-only file pages (a table built at run time).
PageRange packed_pages(std::span<const EmbeddedAsset> assets) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (const EmbeddedAsset& a : assets) {
        if (a.data == nullptr || a.stored_size == 0) continue;
        lo = std::min(lo, reinterpret_cast<std::uintptr_t>(a.data));
        hi = std::max(hi, reinterpret_cast<std::uintptr_t>(a.data) + a.stored_size);
    }
    if (page == 0 || (page & (page - 1)) != 0 || hi <= lo || !read_only_file_pages(lo, hi)) return {0, 0};
    return {(lo + page - 1) & ~(page - 1), hi & ~(page - 1)};
}

void unmap(PageRange r) {
    if (r.second > r.first) (void)madvise(reinterpret_cast<void*>(r.first), r.second - r.first, MADV_DONTNEED);
}

}  // namespace

void release_pages(std::span<const EmbeddedAsset> assets) { unmap(packed_pages(assets)); }

void release_packed_pages() {
    static const PageRange range = packed_pages(table());
    unmap(range);
}

std::optional<std::vector<uint8_t>> get(std::string_view key) {
    auto bytes = get(table(), key);
    release_packed_pages();
    return bytes;
}

}  // namespace sorvel::assets
