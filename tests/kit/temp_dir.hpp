/*
 * Gives each TempDir its own empty folder, named from the process id and a per-process counter so
 * that test processes and several guards in one process get different names. The destructor
 * removes the folder and ignores errors. write_file, read_file and file_tree fill and check such
 * folders.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed afterwards.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace sorvel::testkit {

class TempDir {
public:
    TempDir() {
        static std::atomic<int> n{0};
        path_ = std::filesystem::temp_directory_path() /
                ("sorvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        // Clears any leftover folder of the same name first, so the test always starts empty.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    // Truncates an existing file; the parent folders are made first so a nested relative path
    // works.
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry below dir (which must exist) that is not a folder, relative.
inline std::set<std::string> file_tree(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.insert(std::filesystem::relative(e.path(), dir).string());
    return out;
}

}  // namespace sorvel::testkit
