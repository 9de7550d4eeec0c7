/*
 * Gathers machine facts for the diagnostics reply from text files under a root folder and turns
 * them into Snapshot and Disk values. Each reader joins the root with the usual /proc, /sys and
 * /etc paths, reads the whole file with read_file and hands the text to a pure parser, so a
 * missing file only leaves its fields at their defaults. read_disks runs parse_mounts, drops
 * virtual mounts, asks the SpaceQuery for sizes and asks disk_kind for the rotational flag under
 * sys/block. take_snapshot and list_disks bind those readers to "/" and to statvfs, and
 * take_snapshot lets uname override host name and kernel version.
 */
#include "commands/sysinfo_source.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>

namespace sorvel::sysinfo {

namespace fs = std::filesystem;

namespace {

// Only ASCII white space; bytes of other encodings are never trimmed.
constexpr std::string_view kBlanks = " \t\r\n\f\v";

// Gives an empty view when s holds only blanks; otherwise a view into s, valid only as long as the
// text behind s lives.
std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// Calls f once per line, without its '\n' but keeping any '\r'. A last line with no '\n' is still
// passed, a final '\n' adds no empty line, and an inner empty line is passed as empty: "a\n\nb"
// gives "a", "", "b".
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Reads until end of stream rather than by the reported size, so files under /proc that report
// size 0 still come back whole; an empty file gives an empty string, and a failed open or a read
// error gives none.
std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
}

// A one-line value such as /proc/sys/kernel/hostname; empty counts as unknown.
std::optional<std::string> read_line_value(const fs::path& p) {
    auto text = read_file(p);
    if (!text) return std::nullopt;
    // The trailing newline the kernel writes is removed here, so "myhost\n" becomes "myhost".
    auto v = trim(*text);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

// The whole view must be digits: "12 ", "+12", "-1" and "" give none, and so does a number above
// UINT64_MAX because from_chars reports it out of range.
std::optional<uint64_t> parse_u64(std::string_view s) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Caps at UINT64_MAX instead of wrapping, so a huge kB count or block count never turns into a
// small wrong size.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Value of an os-release assignment: shell-like quoting with backslash escapes.
std::string unquote(std::string_view v) {
    std::string out;
    char quote = 0;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        quote = v.front();
        v.remove_prefix(1);
    }
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (quote && c == quote) break;
        if (c == '\\' && quote != '\'' && i + 1 < v.size()) {
            out += v[++i];
            continue;
        }
        out += c;
    }
    return out;
}

// /proc/mounts writes blanks, tabs, new lines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view s) {
    // Each octal digit gives three bits: "/mnt/my\040disk" becomes "/mnt/my disk", since 0*64 +
    // 4*8 + 0 = 32. A backslash without three octal digits after it is copied unchanged.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto d = s.substr(i + 1, 3);
            if (std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>(((d[0] - '0') << 6) | ((d[1] - '0') << 3) | (d[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// An empty name is rejected, so it is never taken for a process id.
bool is_all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "/proc" and "/proc/1" are within "/proc", but "/processes" is not: the character after the
// prefix has to be '/'.
bool path_within(std::string_view path, std::string_view dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// Total is f_blocks times the fragment size; available uses f_bavail, the blocks an unprivileged
// user may take, not f_bfree. None when statvfs fails on that mount point.
std::optional<DiskSpace> statvfs_space(const std::string& mount_point) {
    struct statvfs st {};
    if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
    return DiskSpace{saturating_mul(st.f_blocks, st.f_frsize), saturating_mul(st.f_bavail, st.f_frsize)};
}

}  // namespace

// A "processor" line opens an empty entry and "model name" fills the last open one. "processor:
// 0", "model name: X", "processor: 1" gives ["X", ""]; two processor lines before one model name
// give ["", "X"]; a model name with no open entry adds its own. On systems without "model name"
// each processor stays an empty string.
std::vector<std::string> parse_cpuinfo(std::string_view text) {
    std::vector<std::string> brands;
    bool open = false;  // a "processor" line started an entry not yet given a brand
    for_each_line(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        auto key = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        if (key == "processor") {
            brands.emplace_back();
            open = true;
        } else if (key == "model name") {
            if (!open) brands.emplace_back();
            brands.back() = std::string(value);
            open = false;
        }
    });
    return brands;
}

// The number is the text up to the first blank; a trailing "kB" unit multiplies it by 1024, a line
// with no unit keeps the number as is. "MemTotal:  16384 kB" gives 16777216. Keys must match
// exactly, lines whose number does not parse are skipped, and a later duplicate key overwrites an
// earlier one.
MemInfo parse_meminfo(std::string_view text) {
    std::optional<uint64_t> total, available, swap_total, swap_free, mem_free, buffers, cached;
    for_each_line(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        auto key = line.substr(0, colon);
        auto rest = trim(line.substr(colon + 1));
        auto blank = rest.find(' ');
        auto number = parse_u64(rest.substr(0, blank));
        if (!number) return;
        uint64_t bytes = number.value();
        if (blank != std::string_view::npos && trim(rest.substr(blank)) == "kB") bytes = saturating_mul(bytes, 1024);
        if (key == "MemTotal") total = bytes;
        else if (key == "MemAvailable") available = bytes;
        else if (key == "MemFree") mem_free = bytes;
        else if (key == "Buffers") buffers = bytes;
        else if (key == "Cached") cached = bytes;
        else if (key == "SwapTotal") swap_total = bytes;
        else if (key == "SwapFree") swap_free = bytes;
    });
    MemInfo m;
    m.total = total.value_or(0);
    // Kernels before 3.14 give no MemAvailable: estimate it the old way.
    m.available = available ? *available : mem_free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
    m.swap_total = swap_total.value_or(0);
    m.swap_free = swap_free.value_or(0);
    return m;
}

// The key is everything before the first '=', matched exactly. An empty value is skipped, so an
// earlier non-empty one stays; otherwise the last assignment of NAME or VERSION_ID wins.
OsRelease parse_os_release(std::string_view text) {
    OsRelease r;
    for_each_line(text, [&](std::string_view line) {
        line = trim(line);
        if (line.empty() || line.front() == '#') return;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return;
        auto key = line.substr(0, eq);
        std::string value = unquote(line.substr(eq + 1));
        if (value.empty()) return;
        if (key == "NAME") r.name = value;
        else if (key == "VERSION_ID") r.version = value;
    });
    return r;
}

// Traced: comm "steam-runtime-l\n" is 15 bytes without the newline, cmdline
// "/usr/bin/steam-runtime-launcher\0--x" gives base "steam-runtime-launcher", which is longer and
// begins with comm, so it is returned. An empty cmdline, as for kernel threads, leaves the comm.
// Backslash also separates folders so Windows-style paths run under Wine are split too.
std::string process_name(std::string_view comm, std::string_view cmdline) {
    if (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
    if (comm.size() != 15) return std::string(comm);
    auto argv0 = cmdline.substr(0, cmdline.find('\0'));
    auto slash = argv0.find_last_of("/\\");
    auto base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    if (base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0) return std::string(base);
    return std::string(comm);
}

// Only the first three blank-separated fields are used (device, mount point, type); lines with
// fewer are skipped. The type is taken without unescaping.
std::vector<Mount> parse_mounts(std::string_view text) {
    std::vector<Mount> mounts;
    for_each_line(text, [&](std::string_view line) {
        std::array<std::string_view, 3> f;
        size_t n = 0;
        while (n < f.size()) {
            auto b = line.find_first_not_of(" \t");
            if (b == std::string_view::npos) break;
            line.remove_prefix(b);
            auto e = line.find_first_of(" \t");
            f[n++] = line.substr(0, e);
            line.remove_prefix(e == std::string_view::npos ? line.size() : e);
        }
        if (n < f.size()) return;
        mounts.push_back({unescape_mount_field(f[0]), unescape_mount_field(f[1]), std::string(f[2])});
    });
    return mounts;
}

bool is_virtual_mount(const Mount& m) {
    static constexpr std::array<std::string_view, 32> kVirtual = {
        "proc",       "sysfs",     "devtmpfs",        "devpts",     "tmpfs",       "ramfs",   "securityfs",
        "cgroup",     "cgroup2",   "pstore",          "efivarfs",   "bpf",         "debugfs", "tracefs",
        "configfs",   "fusectl",   "mqueue",          "hugetlbfs",  "autofs",      "binfmt_misc",
        "rpc_pipefs", "nsfs",      "selinuxfs",       "squashfs",   "fuse.gvfsd-fuse",
        "fuse.portal", "fuse.lxcfs", "rootfs",        "nfsd",       "sockfs",      "pipefs",  "none"};
    // The type must match a listed name exactly; the mount point test below uses the unescaped
    // text.
    if (std::find(kVirtual.begin(), kVirtual.end(), m.fs_type) != kVirtual.end()) return true;
    for (std::string_view dir : {"/proc", "/sys", "/dev"})
        if (path_within(m.mount_point, dir)) return true;
    return false;
}

// "1\n" gives hdd and "0\n" gives ssd; anything else, including an empty file, is unknown.
DiskKind parse_rotational(std::string_view text) {
    auto v = trim(text);
    if (v == "1") return DiskKind::hdd;
    if (v == "0") return DiskKind::ssd;
    return DiskKind::unknown;
}

// The device's last name part is looked up under root/sys/block. An absolute device path that is a
// link inside root is resolved first, so /dev/mapper/x is looked up by its target's name; the link
// is followed inside root so fixture trees behave like the real system.
DiskKind disk_kind(const fs::path& root, const std::string& device) {
    std::error_code ec;
    fs::path dev(device);
    std::string name = dev.filename().string();
    // /dev/mapper/x and the like are links to the kernel's own name (dm-0).
    if (dev.is_absolute()) {
        fs::path in_root = root / dev.relative_path();
        if (fs::is_symlink(in_root, ec)) {
            auto target = fs::canonical(in_root, ec);
            if (!ec) name = target.filename().string();
        }
    }
    // "." or ".." would point at sys/block itself or its parent, not at a disk.
    if (name.empty() || name == "." || name == "..") return DiskKind::unknown;
    fs::path block = root / "sys" / "block";
    auto from = [&](const fs::path& disk_dir) {
        auto text = read_file(disk_dir / "queue" / "rotational");
        return text ? parse_rotational(*text) : DiskKind::unknown;
    };
    // A whole disk has its own folder, e.g. sys/block/sda. A partition such as sda1 is found as
    // sys/block/sda/sda1, and the flag of sda is used. An iteration error ends the search with
    // unknown.
    if (fs::exists(block / name, ec)) return from(block / name);
    // A partition: its folder sits inside its disk's folder.
    for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) {
        if (fs::exists(it->path() / name, ec)) return from(it->path());
    }
    return DiskKind::unknown;
}

Snapshot read_snapshot(const fs::path& root, bool with_processes) {
    Snapshot s;
    // Every source is optional: a file that cannot be read leaves the Snapshot defaults in place.
    if (auto t = read_file(root / "proc" / "cpuinfo")) s.cpu_brands = parse_cpuinfo(*t);
    if (auto t = read_file(root / "proc" / "meminfo")) {
        MemInfo m = parse_meminfo(*t);
        s.total_memory = m.total;
        s.available_memory = m.available;
        s.total_swap = m.swap_total;
        s.free_swap = m.swap_free;
    }
    auto os = read_file(root / "etc" / "os-release");
    // /etc/os-release takes precedence; /usr/lib/os-release is read only when the first one cannot
    // be read.
    if (!os) os = read_file(root / "usr" / "lib" / "os-release");
    if (os) {
        OsRelease r = parse_os_release(*os);
        s.os_name = r.name;
        s.os_version = r.version;
    }
    s.host_name = read_line_value(root / "proc" / "sys" / "kernel" / "hostname");
    s.kernel_version = read_line_value(root / "proc" / "sys" / "kernel" / "osrelease");
    if (with_processes) {
        std::error_code ec;
        for (fs::directory_iterator it(root / "proc", ec), end; !ec && it != end; it.increment(ec)) {
            // Only numeric entries under proc are processes; others such as "self" or "meminfo"
            // are skipped.
            if (!is_all_digits(it->path().filename().string())) continue;
            auto comm = read_file(it->path() / "comm");
            if (!comm) continue;  // gone meanwhile
            auto cmdline = read_file(it->path() / "cmdline");
            // A cmdline that cannot be read counts as empty, which keeps the comm as the name.
            s.process_names.push_back(process_name(*comm, cmdline.value_or("")));
        }
    }
    return s;
}

// The disks keep the order of the mounts file, which choose_system_disk relies on when no disk is
// mounted at "/". No mounts file gives no disks.
std::vector<Disk> read_disks(const fs::path& root, const SpaceQuery& space) {
    std::vector<Disk> disks;
    auto text = read_file(root / "proc" / "mounts");
    if (!text) return disks;
    for (const Mount& m : parse_mounts(*text)) {
        if (is_virtual_mount(m)) continue;
        auto sp = space(m.mount_point);
        if (!sp || sp->total == 0) continue;  // unreachable, or no storage behind it
        // The kind lookup needs root so that it reads the same tree as the mounts file.
        disks.push_back({m.device, m.mount_point, disk_kind(root, m.device), sp->total, sp->available});
    }
    return disks;
}

// The file values are replaced only when uname succeeds; an empty uname field then clears the
// value to none rather than keeping the file's.
Snapshot take_snapshot(bool with_processes) {
    Snapshot s = read_snapshot("/", with_processes);
    struct utsname u {};
    if (::uname(&u) == 0) {
        std::string_view host = u.nodename, release = u.release;
        s.host_name = host.empty() ? std::nullopt : std::optional<std::string>(host);
        s.kernel_version = release.empty() ? std::nullopt : std::optional<std::string>(release);
    }
    return s;
}

// statvfs_space is the SpaceQuery used for the running system.
std::vector<Disk> list_disks() { return read_disks("/", statvfs_space); }

}  // namespace sorvel::sysinfo
