/*
 * Keeps downloaded sections in one unnamed file whose descriptor SectionSpool owns. create()
 * places it in the game folder or the nearest existing parent. reserve() hands out disjoint byte
 * ranges by atomically advancing the end offset, and write_at() and read() use positioned I/O, so
 * concurrent callers never share a file offset. SpooledSections maps section numbers to extents in
 * that file and serves them through SectionSource, checking each read against its extent.
 */
#include "downloader/section_spool.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/atomic_write.hpp"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::system_category().message(err); }

// The game folder, or its nearest parent that exists.
fs::path existing_folder(const fs::path& game) {
    // Falls back to the path as given when it cannot be made absolute. The loop then walks upward:
    // for example, /games/a/b with only /games present returns /games.
    std::error_code ec;
    fs::path p = fs::absolute(game, ec);
    if (ec) p = game;
    for (;;) {
        if (fs::is_directory(p, ec)) return p;
        // A root or empty path has no relative part and no higher folder, so it is returned as is.
        if (!p.has_relative_path()) return p;
        fs::path up = p.parent_path();
        if (up == p) return p;
        p = up;
    }
}

}  // namespace

Result<std::unique_ptr<SectionSpool>> SectionSpool::create(const fs::path& game) {
    fs::path folder = existing_folder(game);
    auto fd = open_unnamed_file(folder);
    if (!fd.ok()) return Err("Cannot keep the downloaded sections in " + folder.string() + ": " + fd.error());
    return std::unique_ptr<SectionSpool>(new SectionSpool(std::move(folder), *fd));
}

SectionSpool::~SectionSpool() { ::close(fd_); }

Result<uint64_t> SectionSpool::append(std::string_view bytes) {
    // The atomic reservation comes first, so concurrent appends get disjoint stretches before any
    // byte is written.
    const uint64_t start = reserve(bytes.size());
    if (auto s = write_at(start, bytes); !s.ok()) return Err(s.error());
    return start;
}

Status SectionSpool::write_at(uint64_t at, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(os_error(errno));
        }
        p += n;
        at += static_cast<uint64_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    return Status();
}

Status SectionSpool::read(uint64_t at, std::span<char> out) const {
    char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::pread(fd_, p, left, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(os_error(errno));
        }
        // Zero bytes before out is full means the file ends inside the requested range.
        if (n == 0) return Err("the stored sections end early");
        p += n;
        at += static_cast<uint64_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    return Status();
}

std::optional<uint64_t> SpooledSections::length(uint32_t section) const {
    auto it = extents_.find(section);
    if (it == extents_.end()) return std::nullopt;
    return it->second.length;
}

Status SpooledSections::read(uint32_t section, uint64_t pos, std::span<char> out) const {
    auto it = extents_.find(section);
    // pos is compared first so that length - pos cannot wrap. A missing spool also counts as out
    // of range.
    if (it == extents_.end() || !spool_ || pos > it->second.length || out.size() > it->second.length - pos)
        return Err("section" + std::to_string(section) + ".dat: read outside the section");
    return spool_->read(it->second.at + pos, out);
}

}  // namespace sorvel
