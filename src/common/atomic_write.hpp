#pragma once
// Writing a file so that a partial write is never presented as the
// complete file: the bytes go to a hidden temporary file in the destination's
// folder, which replaces the destination only once fully written.
#include <filesystem>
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
    // Closes the file and moves it over dest.
    Status commit();

    const std::filesystem::path& temp_path() const { return temp_; }

private:
    AtomicFile(std::filesystem::path dest, std::filesystem::path temp, int fd)
        : dest_(std::move(dest)), temp_(std::move(temp)), fd_(fd) {}
    void discard();

    std::filesystem::path dest_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// The whole of bytes as the new content of dest.
Status write_file_atomic(const std::filesystem::path& dest, std::string_view bytes);

}  // namespace sorvel
