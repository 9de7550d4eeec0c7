#include "common/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace sorvel {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

std::filesystem::path temp_name(const std::filesystem::path& dest) {
    static std::atomic<uint64_t> counter{0};
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    std::string name = dest.filename().string();
    // Keep within the usual 255-byte name limit.
    std::string tmp = name.size() > 200 ? ".sorvel." + tag + ".tmp" : "." + name + "." + tag + ".tmp";
    return dest.parent_path() / tmp;
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& dest) {
    std::filesystem::path temp = temp_name(dest);
    int fd;
    do {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(os_error(errno));
    // A replaced file keeps its permissions.
    struct stat st;
    if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    return AtomicFile(dest, std::move(temp), fd);
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : dest_(std::move(o.dest_)), temp_(std::move(o.temp_)), fd_(std::exchange(o.fd_, -1)),
      committed_(std::exchange(o.committed_, true)) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    committed_ = true;
}

Status AtomicFile::write(std::string_view bytes) {
    if (fd_ < 0) return Err(os_error(EBADF));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(os_error(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return Status();
}

Status AtomicFile::restart() {
    if (fd_ < 0) return Err(os_error(EBADF));
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return Err(os_error(errno));
    return Status();
}

Status AtomicFile::set_mode(unsigned mode) {
    if (fd_ < 0) return Err(os_error(EBADF));
    if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) return Err(os_error(errno));
    return Status();
}

Status AtomicFile::commit() {
    if (fd_ < 0) return Err(os_error(EBADF));
    int rc = ::close(std::exchange(fd_, -1));  // a deferred write error shows here
    if (rc != 0 && errno != EINTR) return Err(os_error(errno));
    if (::rename(temp_.c_str(), dest_.c_str()) != 0) return Err(os_error(errno));
    committed_ = true;
    return Status();
}

Status write_file_atomic(const std::filesystem::path& dest, std::string_view bytes) {
    auto f = AtomicFile::create(dest);
    if (!f.ok()) return Err(f.error());
    if (auto s = f->write(bytes); !s.ok()) return s;
    return f->commit();
}

}  // namespace sorvel
