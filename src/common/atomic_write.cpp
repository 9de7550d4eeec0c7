#include "common/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <mutex>
#include <system_error>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::system_category().message(err); }

fs::path temp_name(const fs::path& dest) {
    static std::atomic<uint64_t> counter{0};
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    std::string name = dest.filename().string();
    // Keep within the usual 255-byte name limit.
    std::string tmp = name.size() > 200 ? ".sorvel." + tag + ".tmp" : "." + name + "." + tag + ".tmp";
    return dest.parent_path() / tmp;
}

fs::path folder_of(const fs::path& dest) {
    fs::path p = dest.parent_path();
    return p.empty() ? fs::path(".") : p;
}

// The file system (or kernel) cannot make unnamed files.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A new named temporary file, locked for as long as this process has it open
// so that remove_dead_temp_files() can tell it from a dead writer's.
int open_named(const fs::path& temp) {
    int fd = open_retrying(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
    return fd;
}

// Gives an unnamed file's descriptor the name `path`: 0 or the errno.
int link_fd(int fd, const fs::path& path) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int err = errno;
    if (err == EEXIST) return err;
    // Without /proc: possible with the capability to look up any file.
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno == EEXIST ? EEXIST : err;
}

Status write_all(int fd, const char* p, std::size_t left) {
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(os_error(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return Status();
}

// Test faults: see fail_atomic_writes_for_tests().
struct WriteFaults {
    std::mutex m;
    fs::path dest;
    int flush_err = 0, close_err = 0;
};
WriteFaults& write_faults() {
    static WriteFaults f;
    return f;
}
std::atomic<bool> faults_armed{false};

int injected_fault(const fs::path& dest, bool at_flush) {
    if (!faults_armed.load(std::memory_order_relaxed)) return 0;
    auto& f = write_faults();
    std::lock_guard lk(f.m);
    if (f.dest != dest) return 0;
    return at_flush ? f.flush_err : f.close_err;
}

// Closes a file written for dest: 0, or the errno of a deferred write error.
int close_written(int fd, const fs::path& dest) {
    const int fault = injected_fault(dest, false);
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return fault;
}

// Puts a file written for dest on the disk: 0 or the errno.
int flush_written(int fd, const fs::path& dest) {
    if (int fault = injected_fault(dest, true)) return fault;
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Copies the unnamed file into a named temporary one beside dest, closed and
// checked, and gives its name: for systems where an unnamed file cannot be
// linked.
Result<fs::path> copy_to_temp(int fd, const fs::path& dest, bool flush) {
    const fs::path temp = temp_name(dest);
    int out = open_named(temp);
    if (out < 0) return Err(os_error(errno));
    struct stat st;
    if (::fstat(fd, &st) == 0) ::fchmod(out, st.st_mode & 07777);
    auto fail = [&](std::string why) {
        if (out >= 0) ::close(out);
        ::unlink(temp.c_str());
        return Err(std::move(why));
    };
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf.get(), 1 << 20, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        if (n == 0) break;
        if (auto s = write_all(out, buf.get(), static_cast<std::size_t>(n)); !s.ok()) return fail(s.error());
        at += n;
    }
    if (flush)
        if (int err = flush_written(out, dest)) return fail(os_error(err));
    if (int err = close_written(std::exchange(out, -1), dest)) return fail(os_error(err));
    return temp;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const fs::path& dest) {
    fs::path temp;
    int fd = open_retrying(folder_of(dest).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0 && no_unnamed_files(errno)) {
        temp = temp_name(dest);
        fd = open_named(temp);
    }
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
    return write_all(fd_, bytes.data(), bytes.size());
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

Status AtomicFile::commit_unnamed(Flush flush) {
    if (link_fd(fd_, dest_) == 0) {
        // Nothing had the name: a write error told by the close takes it away again.
        if (int err = close_written(std::exchange(fd_, -1), dest_)) {
            ::unlink(dest_.c_str());
            return Err(os_error(err));
        }
        committed_ = true;
        return Status();
    }
    // Over an existing file (or where linking fails): under a temporary name
    // until the close has told of any write error, then renamed over the old
    // file in one step.
    fs::path temp = temp_name(dest_);
    if (link_fd(fd_, temp) != 0) {
        auto copy = copy_to_temp(fd_, dest_, flush == Flush::yes);
        if (!copy.ok()) return Err(copy.error());
        temp = std::move(*copy);
    }
    return close_and_rename(temp);
}

Status AtomicFile::close_and_rename(const fs::path& temp) {
    int err = close_written(std::exchange(fd_, -1), dest_);
    if (err == 0 && ::rename(temp.c_str(), dest_.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return Err(os_error(err));
    }
    committed_ = true;
    return Status();
}

Status AtomicFile::commit(Flush flush) {
    if (fd_ < 0) return Err(os_error(EBADF));
    if (flush == Flush::yes)
        if (int err = flush_written(fd_, dest_)) return Err(os_error(err));
    return temp_.empty() ? commit_unnamed(flush) : close_and_rename(temp_);
}

Status write_file_atomic(const fs::path& dest, std::string_view bytes) {
    auto f = AtomicFile::create(dest);
    if (!f.ok()) return Err(f.error());
    if (auto s = f->write(bytes); !s.ok()) return s;
    return f->commit();
}

Result<int> open_unnamed_file(const fs::path& folder) {
    int fd = open_retrying(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (!no_unnamed_files(errno)) return Err(os_error(errno));
    const fs::path temp = temp_name(folder / "sorvel");
    fd = open_retrying(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Err(os_error(errno));
    ::unlink(temp.c_str());
    return fd;
}

void fail_atomic_writes_for_tests(const fs::path& dest, int flush_err, int close_err) {
    auto& f = write_faults();
    std::lock_guard lk(f.m);
    f.dest = dest;
    f.flush_err = flush_err;
    f.close_err = close_err;
    faults_armed.store(!dest.empty());
}

bool is_temp_file_name(std::string_view name, long& pid) {
    if (name.size() < 5 || name.front() != '.' || !name.ends_with(".tmp")) return false;
    std::string_view core = name.substr(0, name.size() - 4);  // ".<name>.<pid>-<n>"
    const auto dot = core.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view tag = core.substr(dot + 1);
    const auto dash = tag.find('-');
    if (dash == std::string_view::npos || !all_digits(tag.substr(0, dash)) || !all_digits(tag.substr(dash + 1)))
        return false;
    long v = 0;
    auto r = std::from_chars(tag.data(), tag.data() + dash, v);
    if (r.ec != std::errc() || v <= 0 || v > INT_MAX) return false;
    pid = v;
    return true;
}

std::size_t remove_dead_temp_files(const fs::path& folder, std::initializer_list<std::string_view> only_for) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return 0;
    const int dfd = ::dirfd(d);
    std::size_t removed = 0;
    // ".<name>.<pid>-<n>.tmp" is made for <name>.
    auto wanted = [&](std::string_view temp) {
        if (only_for.size() == 0) return true;
        for (std::string_view name : only_for)
            if (temp.size() > name.size() + 1 && temp.substr(1, name.size()) == name && temp[name.size() + 1] == '.' &&
                temp.find('.', name.size() + 2) == temp.size() - 4)
                return true;
        return false;
    };
    while (dirent* ent = ::readdir(d)) {
        long pid = 0;
        if (!is_temp_file_name(ent->d_name, pid) || !wanted(ent->d_name)) continue;
        if (pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;  // its writer may still run
        int fd = ::openat(dfd, ent->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // A live writer in another pid namespace still holds its lock.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlinkat(dfd, ent->d_name, 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(d);
    return removed;
}

}  // namespace sorvel
