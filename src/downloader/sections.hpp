#pragma once
// Section files of a package: which sections a file's stored bytes touch,
// and cutting those bytes out of the downloaded sections.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "downloader/package_index.hpp"

namespace sorvel {

// Section number -> complete bytes of "section<N>.dat" of one package.
using SectionStore = std::map<uint32_t, std::string>;

// A file's stored bytes may not run over more sections than this; an index
// that says otherwise is refused for that file (it could not be real data,
// and listing the span would exhaust memory).
inline constexpr uint64_t kMaxSectionsPerFile = uint64_t{1} << 20;

// How many sections the entry's stored bytes touch (at least 1). The
// section size must not be 0.
uint64_t section_span_count(const IndexFileEntry& entry, uint64_t section_size);

// The section numbers, ascending from entry.section (wrapping in 32 bits).
// A section size of 0 is treated as "everything in the first section";
// callers refuse such an index before they get here.
std::vector<uint32_t> file_sections(const IndexFileEntry& entry, uint64_t section_size);

// The entry's stored bytes as consecutive slices of the store's sections,
// without copying. Fails with "Missing section<N>.dat" or
// "No data in section<N>.dat at offset <P> (len=<L>)".
Result<std::vector<std::string_view>> stored_slices(const IndexFileEntry& entry, const SectionStore& store);

// The entry's stored bytes in one buffer of exactly stored_size() bytes.
Result<std::string> extract_raw(const IndexFileEntry& entry, const SectionStore& store);

}  // namespace sorvel
