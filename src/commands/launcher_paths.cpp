/*
 * Finds the running executable through /proc/self/exe and turns the folder that holds it into
 * UTF-8 text.
 */
#include "commands/launcher_paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/charset.hpp"

namespace sorvel {

Result<std::filesystem::path> current_exe_path() {
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return Err(std::system_category().message(errno));
        // readlink adds no NUL and cuts long targets silently, so a result that fills the buffer
        // may be truncated. The buffer then doubles, from 4096 to 8192 and so on, and the read
        // repeats.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // A file replaced while it runs reads as "<path> (deleted)"; the path is
    // where the launcher is now.
    constexpr std::string_view kDeleted = " (deleted)";
    if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted)) {
        std::error_code ec;
        // The suffix is removed only when no file with that literal name exists.
        if (!std::filesystem::exists(buf, ec)) buf.resize(buf.size() - kDeleted.size());
    }
    return std::filesystem::path(buf);
}

Result<std::string> launcher_dir_of(const std::filesystem::path& exe) {
    // "/" is its own parent and a bare name such as "sorvel" has none, so both are errors.
    if (!exe.has_parent_path() || exe.parent_path() == exe) return Err("Cannot determine launcher directory");
    return charset::to_valid_utf8(exe.parent_path().string());
}

Result<std::string> get_launcher_dir() {
    auto exe = current_exe_path();
    if (!exe) return Err("Cannot determine launcher exe: " + exe.error());
    return launcher_dir_of(*exe);
}

}  // namespace sorvel
