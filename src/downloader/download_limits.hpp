#pragma once
// Bounds of one game download, whatever the CDN's indexes say. A real game
// has indexes of a few MiB listing some thousands of files in a few thousand
// sections of 1 MiB; these bounds are far above that and keep a crafted
// index from claiming unbounded memory, disk or requests.
#include <cstddef>
#include <cstdint>

namespace sorvel {

// Body of one index.xml.
inline constexpr uint64_t kMaxIndexBytes = uint64_t{32} << 20;
// Files listed by one index.
inline constexpr std::size_t kMaxIndexEntries = std::size_t{1} << 18;
// Section size (firstcab) of a package.
inline constexpr uint64_t kMaxSectionSize = uint64_t{64} << 20;
// Sections fetched by one run, all packages together.
inline constexpr std::size_t kMaxDownloadSections = std::size_t{1} << 17;
// Memory of the list of files to fetch, all packages together.
inline constexpr uint64_t kMaxPlanBytes = uint64_t{64} << 20;
// Section bodies in memory at once (each is at most its package's section
// size); fewer requests run at once when the sections are large.
inline constexpr uint64_t kSectionBufferBudget = uint64_t{96} << 20;
// Folders swept of dead runs' temporary files in one run.
inline constexpr std::size_t kMaxSweptFolders = std::size_t{1} << 16;

// The checksum list of the unpacked tree ("checksums.dat"): a real game's is
// a few MiB, one line per file.
inline constexpr uint64_t kMaxChecksumListBytes = uint64_t{16} << 20;
inline constexpr std::size_t kMaxChecksumListLines = std::size_t{1} << 18;

}  // namespace sorvel
