/*
 * Opens local files for reading after checking their type, and reads them whole up to a byte
 * limit. open_for_reading opens without blocking, checks the type with fstat and returns a
 * ReadableFile that owns the descriptor and the stat result. read_file_bounded uses that size to
 * refuse early and to reserve memory, then reads in 64 KiB chunks.
 */
#include "common/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sorvel {

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

// A limit of 8 MiB (8388608 bytes) reads "8 MiB"; a limit of 1000 bytes reads "1000 bytes".
std::string too_large(uint64_t max_bytes) {
    if (max_bytes >= (uint64_t{1} << 20) && max_bytes % (uint64_t{1} << 20) == 0)
        return "file is larger than " + std::to_string(max_bytes >> 20) + " MiB";
    return "file is larger than " + std::to_string(max_bytes) + " bytes";
}

}  // namespace

ReadableFile::~ReadableFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<ReadableFile> open_for_reading(const std::string& path) {
    int fd;
    do {
        // O_NONBLOCK keeps the open of a FIFO with no writer from waiting and is cleared once the
        // type check passes; O_NOCTTY keeps a terminal from becoming the controlling one.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(os_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return Err(os_error(e));
    }
    // Directories pass this check as well as regular files.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Err("not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return ReadableFile(fd, st);
}

Result<std::string> read_file_bounded(const std::string& path, uint64_t max_bytes) {
    auto opened = open_for_reading(path);
    if (!opened.ok()) return Err(opened.error());
    const auto size = opened->status().st_size;
    if (size < 0 || static_cast<uint64_t>(size) > max_bytes) return Err(too_large(max_bytes), ErrorKind::over_limit);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
        // One byte past the bound is enough to tell that the file is larger.
        const uint64_t left = max_bytes - bytes.size();
        // Example: limit 100 and nothing read asks for 101 bytes, so a file that grew past its
        // stat size is caught.
        const std::size_t want = left >= sizeof buf ? sizeof buf : static_cast<std::size_t>(left) + 1;
        ssize_t n = ::read(opened->fd(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(os_error(errno));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > max_bytes) return Err(too_large(max_bytes), ErrorKind::over_limit);
    }
    return bytes;
}

}  // namespace sorvel
