#pragma once
// Facts about the machine, read from /proc, /sys, /etc/os-release and uname.
// The readers take the root folder of those trees so that tests can point
// them at fixture trees; the parsers are pure functions over file contents.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::sysinfo {

struct Snapshot {
    std::vector<std::string> cpu_brands;  // one per logical processor
    uint64_t total_memory = 0;            // bytes
    uint64_t available_memory = 0;
    uint64_t total_swap = 0;
    uint64_t free_swap = 0;
    std::optional<std::string> host_name;
    std::optional<std::string> os_name;
    std::optional<std::string> os_version;
    std::optional<std::string> kernel_version;
    std::vector<std::string> process_names;  // raw bytes, not necessarily UTF-8
};

enum class DiskKind { hdd, ssd, unknown };

struct Disk {
    std::string name;         // device as mounted, e.g. "/dev/sda1" (raw bytes)
    std::string mount_point;  // raw bytes
    DiskKind kind = DiskKind::unknown;
    uint64_t total_space = 0;
    uint64_t available_space = 0;  // available to an unprivileged user
};

struct DiskSpace {
    uint64_t total = 0;
    uint64_t available = 0;
};
using SpaceQuery = std::function<std::optional<DiskSpace>(const std::string& mount_point)>;

// ---- pure parsers ----
std::vector<std::string> parse_cpuinfo(std::string_view text);

struct MemInfo {
    uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
};
MemInfo parse_meminfo(std::string_view text);

struct OsRelease {
    std::optional<std::string> name, version;
};
OsRelease parse_os_release(std::string_view text);

// The name of a process from its comm and cmdline files. A 15-byte comm is
// the kernel's truncation of a longer name: the cmdline's program name is
// taken instead when it begins with the comm.
std::string process_name(std::string_view comm, std::string_view cmdline);

struct Mount {
    std::string device, mount_point, fs_type;
};
std::vector<Mount> parse_mounts(std::string_view text);
// Mounts that hold no storage of their own (proc, sysfs, tmpfs, cgroup...).
bool is_virtual_mount(const Mount& m);

DiskKind parse_rotational(std::string_view text);

// ---- readers over a root folder ("/" for the running system) ----
// With `with_processes` false, the process list is left empty.
Snapshot read_snapshot(const std::filesystem::path& root, bool with_processes = true);
std::vector<Disk> read_disks(const std::filesystem::path& root, const SpaceQuery& space);
DiskKind disk_kind(const std::filesystem::path& root, const std::string& device);

// ---- the running system ----
// Host name and kernel version from uname, the rest from the files.
Snapshot take_snapshot(bool with_processes = true);
std::vector<Disk> list_disks();

}  // namespace sorvel::sysinfo
