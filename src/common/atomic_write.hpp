#pragma once
// Writing a file so that a partial write is never presented as the
// complete file, and nothing of it stays behind when the process dies.
//
// The bytes go to a file without a name in the destination's folder
// (O_TMPFILE); only the commit gives it the destination's name, and over an
// existing file only once the write's errors are known, so a failure leaves
// the old file as it was. Where the
// file system has no unnamed files, a hidden temporary file
// ".<name>.<pid>-<n>.tmp" is used instead, locked while its writer lives, and
// remove_dead_temp_files() clears those of writers that died.
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sorvel {

class AtomicFile {
public:
    // Creates the temporary file next to dest. Errors are the system's text.
    static Result<AtomicFile> create(const std::filesystem::path& dest);
    AtomicFile(AtomicFile&& o) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();  // an uncommitted temporary file is removed

    Status write(std::string_view bytes);
    Status restart();  // drop everything written so far
    // Permission bits the file gets (by default those of the file it replaces).
    Status set_mode(unsigned mode);
    // Gives the file the destination's name, replacing what was there; with
    // Flush::yes the bytes are on the disk first (fsync).
    enum class Flush { no, yes };
    Status commit(Flush flush = Flush::no);

    // The temporary file's name; empty while it has none (the usual case).
    const std::filesystem::path& temp_path() const { return temp_; }

private:
    AtomicFile(std::filesystem::path dest, std::filesystem::path temp, int fd)
        : dest_(std::move(dest)), temp_(std::move(temp)), fd_(fd) {}
    void discard();
    Status commit_unnamed(Flush flush);
    Status close_and_rename(const std::filesystem::path& temp);

    std::filesystem::path dest_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// The whole of bytes as the new content of dest.
Status write_file_atomic(const std::filesystem::path& dest, std::string_view bytes);

// A file for reading and writing in `folder` that has no name, so it goes
// away with its last descriptor however the process ends. Where the file
// system cannot make one, a temporary file named like AtomicFile's is made
// and unlinked at once. Gives the descriptor or the system's error text.
Result<int> open_unnamed_file(const std::filesystem::path& folder);

// Removes, in `folder` (not below it), the temporary files of AtomicFile
// writers that are no longer running; with `only_for`, only those made for
// one of the files named there. Files of live writers, and every other file,
// are left alone. Gives how many were removed.
std::size_t remove_dead_temp_files(const std::filesystem::path& folder,
                                   std::initializer_list<std::string_view> only_for = {});

// For tests: the flush (fsync) or the close of a file written for `dest`
// fails with the given errno (0: it does not), as a deferred write error on a
// network file system or a full quota shows there; the descriptor is closed
// all the same. An empty `dest` ends it.
void fail_atomic_writes_for_tests(const std::filesystem::path& dest, int flush_err, int close_err);

// True when `name` is a temporary file name of AtomicFile's; gives the pid
// of the process that made it.
bool is_temp_file_name(std::string_view name, long& pid);

}  // namespace sorvel
