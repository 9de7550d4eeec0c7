#pragma once
// Reading a whole local file with a bound: the size is checked before any
// memory is taken, and reading stops one byte past the bound whatever the
// file claimed. Anything but a regular file or a folder (a pipe, a device)
// is refused, since reading it could wait or go on for ever.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace sorvel {

// An open file for reading; closes itself.
class ReadableFile {
public:
    ReadableFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
    ReadableFile(ReadableFile&& o) noexcept : fd_(o.fd_), st_(o.st_) { o.fd_ = -1; }
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ReadableFile& operator=(ReadableFile&&) = delete;
    ~ReadableFile();
    int fd() const { return fd_; }
    const struct stat& status() const { return st_; }

private:
    int fd_;
    struct stat st_;
};

// Errors: the system's description, or "not a regular file".
Result<ReadableFile> open_for_reading(const std::string& path);

// The whole file. Errors: those of open_for_reading, the system's
// description of a failed read, or "file is larger than N MiB" (a bound
// given in whole MiB) / "file is larger than N bytes".
Result<std::string> read_file_bounded(const std::string& path, uint64_t max_bytes);

}  // namespace sorvel
