#include "downloader/sections.hpp"

#include <algorithm>

namespace sorvel {

uint64_t section_span_count(const IndexFileEntry& entry, uint64_t section_size) {
    const uint64_t s = section_size;
    const uint64_t n = entry.stored_size();
    const uint64_t room = entry.offset < s ? s - entry.offset : 0;
    if (n <= room || s == 0) return 1;
    const uint64_t rest = n - room;
    // ceil(rest / s) without the overflow of rest + s - 1.
    return 1 + rest / s + (rest % s != 0 ? 1 : 0);
}

std::vector<uint32_t> file_sections(const IndexFileEntry& entry, uint64_t section_size) {
    const uint64_t count = section_span_count(entry, section_size);
    std::vector<uint32_t> out;
    out.reserve(static_cast<std::size_t>(std::min(count, kMaxSectionsPerFile)));
    uint32_t k = entry.section;
    for (uint64_t i = 0; i < count; ++i) out.push_back(k++);
    return out;
}

Result<std::vector<std::string_view>> stored_slices(const IndexFileEntry& entry, const SectionStore& store) {
    std::vector<std::string_view> slices;
    uint64_t missing = entry.stored_size();
    uint32_t k = entry.section;
    uint64_t p = entry.offset;
    while (missing > 0) {
        auto it = store.find(k);
        if (it == store.end()) return Err("Missing section" + std::to_string(k) + ".dat");
        const std::string& data = it->second;
        if (p >= data.size())
            return Err("No data in section" + std::to_string(k) + ".dat at offset " + std::to_string(p) +
                       " (len=" + std::to_string(data.size()) + ")");
        const uint64_t take = std::min<uint64_t>(data.size() - p, missing);
        slices.emplace_back(data.data() + p, static_cast<std::size_t>(take));
        missing -= take;
        ++k;
        p = 0;
    }
    return slices;
}

Result<std::string> extract_raw(const IndexFileEntry& entry, const SectionStore& store) {
    auto slices = stored_slices(entry, store);
    if (!slices.ok()) return Err(slices.error());
    // The slices were found in memory, so their total (the stored size) is
    // known to be backed by real bytes before anything is allocated.
    std::string out;
    out.resize(static_cast<std::size_t>(entry.stored_size()));
    std::size_t at = 0;
    for (auto s : *slices) {
        std::copy(s.begin(), s.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        at += s.size();
    }
    return out;
}

}  // namespace sorvel
