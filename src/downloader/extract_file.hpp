#pragma once
// The per-file step of the game download: cut a file's stored bytes out of
// its package's sections, decode them when they are LZMA, write the file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "downloader/package_index.hpp"
#include "downloader/sections.hpp"

namespace sorvel {

struct ExtractJob {
    const IndexFileEntry* entry = nullptr;
    const SectionSource* sections = nullptr;
    std::filesystem::path dest;
    std::string refusal;  // set when the entry may not be installed; its error text
};

// The read and decode blocks of one worker, reused from file to file.
struct ExtractBlocks {
    static constexpr std::size_t kSize = std::size_t{1} << 20;
    std::unique_ptr<char[]> in{new char[kSize]};
    std::unique_ptr<uint8_t[]> out{new uint8_t[kSize]};
};

// Bytes written, or the file's error text. The destination is replaced only
// by a complete file of exactly the entry's `length` bytes. The stored bytes
// are read a block at a time, never held whole.
Result<uint64_t> extract_file(const ExtractJob& job, ExtractBlocks& blocks);
Result<uint64_t> extract_file(const ExtractJob& job);

}  // namespace sorvel
