#pragma once
// The package index ("index.xml") of one game package on the CDN: the
// section size and the list of files with where their stored bytes lie.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sorvel {

inline constexpr uint64_t kDefaultSectionSize = 1048576;

struct IndexFileEntry {
    std::string path;                 // package folder; first component is not installed
    std::string file;                 // file name
    std::optional<std::string> hash;  // MD5 of the installed file, Base64
    uint64_t length = 0;              // installed size
    uint64_t offset = 0;              // first stored byte within `section`
    uint32_t section = 0;             // section holding the first stored byte
    std::optional<uint64_t> compressed;  // stored size, when it differs from length

    // Bytes the entry occupies in the section files.
    uint64_t stored_size() const { return compressed ? *compressed : length; }
};

struct PackageIndex {
    uint64_t section_size = kDefaultSectionSize;  // from header/firstcab
    std::vector<IndexFileEntry> files;            // document order
};

// Reads an index document. Fails with "XML parse error: ..." on bad markup or
// with the reader's own text for an entity that cannot be resolved. Fields
// whose text is not a number read as 0 (firstcab: the default size).
Result<PackageIndex> parse_index_xml(std::string_view document);
// The same, failing with "more than <max_entries> files listed" (kind
// over_limit) as soon as the document lists more, so that no index can claim
// unbounded memory.
Result<PackageIndex> parse_index_xml(std::string_view document, std::size_t max_entries);

// Index numbers: ASCII digits with at most one leading "+", nothing else, and
// the value must fit. Anything else is not a number.
std::optional<uint64_t> parse_index_u64(std::string_view text);
std::optional<uint32_t> parse_index_u32(std::string_view text);

}  // namespace sorvel
