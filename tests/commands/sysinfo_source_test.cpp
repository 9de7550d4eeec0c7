/*
 * Checks the sysinfo reader against two fixture roots. The basic root is a full tree and the bare
 * root lacks most files. read_snapshot and read_disks take the root as a parameter, so every
 * machine file is read from the fixtures. read_disks also takes a SpaceQuery callback, so the
 * sizes come from a table the test chooses. The pure parsers for cpuinfo, os-release, comm and
 * cmdline, mount tables and the rotational flag are fed literal strings. One live test runs
 * take_snapshot on the host itself.
 */
#include "commands/sysinfo_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace sorvel::sysinfo;

namespace {

// SORVEL_TEST_DATA is a macro naming the fixture directory. Both roots sit under its sysinfo
// folder, and the bare one leaves most facts absent on purpose.
const std::filesystem::path kBasic = std::filesystem::path(SORVEL_TEST_DATA) / "sysinfo" / "basic";
const std::filesystem::path kBare = std::filesystem::path(SORVEL_TEST_DATA) / "sysinfo" / "bare";

// Answers only for mount points in the table and gives nullopt for any other, so a mount left out
// of the table acts as one that cannot be measured. The map is captured by value, so the query
// stays usable after the temporary argument is gone.
SpaceQuery space_table(std::map<std::string, DiskSpace> table) {
    return [table](const std::string& mp) -> std::optional<DiskSpace> {
        auto it = table.find(mp);
        if (it == table.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

TEST(SysinfoSnapshot, ReadsTheFixtureMachine) {
    Snapshot s = read_snapshot(kBasic);
    // cpu_brands has one entry per processor, so two processors with the same model name give two
    // equal strings.
    EXPECT_EQ(s.cpu_brands, (std::vector<std::string>(2, "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz")));
    // The fixture's memory lines are in kB and the snapshot holds bytes, so each expected value is
    // the fixture number times 1024, e.g. 16318392 kB is 16318392 * 1024 bytes.
    EXPECT_EQ(s.total_memory, 16318392ull * 1024);
    EXPECT_EQ(s.available_memory, 8000000ull * 1024);
    EXPECT_EQ(s.total_swap, 2097148ull * 1024);
    EXPECT_EQ(s.free_swap, 1048576ull * 1024);
    EXPECT_EQ(s.host_name, "racer-box");
    EXPECT_EQ(s.kernel_version, "6.1.0-18-amd64");
    EXPECT_EQ(s.os_name, "Debian GNU/Linux");
    EXPECT_EQ(s.os_version, "12");

    // A sorted copy is compared, because the order in which process directories are listed is not
    // fixed.
    std::vector<std::string> names = s.process_names;
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {
        "SorvelLauncherBeta",       // 15-byte comm, longer program name in cmdline
        "WineLongProgramName.exe",  // same, Windows-style path
        "averyveryverylo",          // 15 bytes, but cmdline names another program
        "kworker/u16:3-e",          // kernel thread: no cmdline
        "nfsw.exe",
        "systemd",
        "\xff\xfeproc",  // kept as the raw bytes
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);  // proc/600 has no comm, proc/self is not a pid

    // Passing false as the second argument skips the process scan, so no names are gathered from
    // the same fixture.
    EXPECT_TRUE(read_snapshot(kBasic, false).process_names.empty());
}

TEST(SysinfoSnapshot, MissingFactsStayUnknown) {
    Snapshot s = read_snapshot(kBare);
    EXPECT_TRUE(s.cpu_brands.empty());
    EXPECT_FALSE(s.host_name);
    EXPECT_FALSE(s.kernel_version);
    EXPECT_EQ(s.os_name, "Tiny Linux");  // from /usr/lib/os-release
    EXPECT_FALSE(s.os_version);
    EXPECT_EQ(s.total_memory, 1000u * 1024);
    EXPECT_EQ(s.available_memory, 150u * 1024);  // no MemAvailable: free + buffers + cached
    EXPECT_TRUE(s.process_names.empty());

    // A root that does not exist yields zero memory and no OS name rather than an error.
    Snapshot none = read_snapshot(kBasic / "no-such-root");
    EXPECT_EQ(none.total_memory, 0u);
    EXPECT_FALSE(none.os_name);
}

// Of the six measurable mounts, /run and the /snap mount are virtual and dropped. The other four
// come back in the mount table's order, not in the order of this map.
TEST(SysinfoDisks, RealFileSystemsInMountOrderWithKinds) {
    auto disks = read_disks(kBasic, space_table({{"/boot/efi", {512, 300}},
                                                 {"/", {1000, 400}},
                                                 {"/mnt/My Games", {2000, 1500}},
                                                 {"/media/stick", {64, 0}},
                                                 {"/run", {10, 10}},
                                                 {"/snap/core22/1122", {5, 0}}}));
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(disks[0].name, "/dev/sda1");
    EXPECT_EQ(disks[0].mount_point, "/boot/efi");
    EXPECT_EQ(disks[0].kind, DiskKind::hdd);  // partition of a rotating disk
    EXPECT_EQ(disks[0].total_space, 512u);
    EXPECT_EQ(disks[0].available_space, 300u);
    EXPECT_EQ(disks[1].name, "/dev/nvme0n1p2");
    EXPECT_EQ(disks[1].mount_point, "/");
    EXPECT_EQ(disks[1].kind, DiskKind::ssd);
    EXPECT_EQ(disks[2].mount_point, "/mnt/My Games");  // \040 in the mount table
    EXPECT_EQ(disks[2].kind, DiskKind::unknown);       // rotational flag "2"
    EXPECT_EQ(disks[3].name, "/dev/sdc");              // a whole disk, no partition
    EXPECT_EQ(disks[3].kind, DiskKind::ssd);
}

TEST(SysinfoDisks, MountsThatCannotBeMeasuredAreLeftOut) {
    // /boot/efi reports zero total space, and the other real mounts are absent from the table.
    // Both count as unmeasurable, so only the root is left.
    auto disks = read_disks(kBasic, space_table({{"/", {1000, 400}}, {"/boot/efi", {0, 0}}}));
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].mount_point, "/");
    EXPECT_TRUE(read_disks(kBare, space_table({{"/", {1, 1}}})).empty());  // no mount table
}

// A name that is not a /dev path, a device with no block entry, a parent-directory name and the
// empty string all fall back to unknown instead of failing.
TEST(SysinfoDisks, KindOfDevicesWithoutBlockEntries) {
    EXPECT_EQ(disk_kind(kBasic, "overlay"), DiskKind::unknown);
    EXPECT_EQ(disk_kind(kBasic, "/dev/vdz9"), DiskKind::unknown);
    EXPECT_EQ(disk_kind(kBasic, "/dev/.."), DiskKind::unknown);
    EXPECT_EQ(disk_kind(kBasic, ""), DiskKind::unknown);
}

// Each processor line starts an entry. A model name is trimmed of surrounding spaces, so "  Cortex
// " becomes "Cortex". Empty input gives no entries.
TEST(SysinfoParse, Cpuinfo) {
    EXPECT_TRUE(parse_cpuinfo("").empty());
    // Processors without a model name (some ARM kernels) still count.
    EXPECT_EQ(parse_cpuinfo("processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n"),
              (std::vector<std::string>{"", ""}));
    EXPECT_EQ(parse_cpuinfo("processor : 0\nmodel name :  Cortex  \n"), (std::vector<std::string>{"Cortex"}));
}

// Single and double quotes are stripped and backslash escapes are undone. An empty VERSION_ID
// counts as absent, a key may have leading spaces, and lines starting with # or lacking '=' are
// skipped.
TEST(SysinfoParse, OsRelease) {
    struct Case {
        const char* text;
        std::optional<std::string> name, version;
    };
    std::vector<Case> cases = {
        {"NAME=\"Fedora Linux\"\nVERSION_ID=39\n", "Fedora Linux", "39"},
        {"NAME='Arch Linux'\nBUILD_ID=rolling\n", "Arch Linux", std::nullopt},
        {"NAME=\"Say \\\"hi\\\"\"\nVERSION_ID=\"\"\n", "Say \"hi\"", std::nullopt},
        {"# NAME=commented\n\n  NAME=Void\n", "Void", std::nullopt},
        {"garbage without equals\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_os_release(c.text);
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.version, c.version);
    }
}

// The comm text loses its trailing newline. Only when it is 15 bytes long and the first cmdline
// argument's base name begins with it is the longer name taken. For example, "SorvelLauncherB"
// with "/opt/SorvelLauncherBeta" gives "SorvelLauncherBeta". Base names after a backslash count as
// well.
TEST(SysinfoParse, ProcessName) {
    using namespace std::string_literals;
    struct Case {
        std::string comm, cmdline, name;
    };
    std::vector<Case> cases = {
        {"nfsw.exe\n", "C:\\nfsw.exe\0"s, "nfsw.exe"},
        {"SorvelLauncherB\n", "/opt/SorvelLauncherBeta\0-x\0"s, "SorvelLauncherBeta"},
        {"SorvelLauncherB", "SorvelLauncherBeta"s, "SorvelLauncherBeta"},
        {"SorvelLauncherB\n", "/opt/Other\0"s, "SorvelLauncherB"},
        {"SorvelLauncherB\n", "/opt/SorvelLauncherB\0"s, "SorvelLauncherB"},
        {"SorvelLauncherB\n", ""s, "SorvelLauncherB"},
        {"short\n", "/usr/bin/shortened-name\0"s, "short"},  // only a 15-byte comm is a truncation
        {"\n", ""s, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comm);
        EXPECT_EQ(process_name(c.comm, c.cmdline), c.name);
    }
}

TEST(SysinfoParse, MountsAndVirtualFileSystems) {
    // Octal escapes are decoded, so \011 becomes a tab and \134 a backslash. Runs of spaces
    // separate fields, and blank lines or lines with too few fields are skipped.
    auto m = parse_mounts("/dev/sda1 /a\\011b\\134c ext4 rw 0 0\nshort line\n\n/dev/sdb2   /x   xfs rw 0 0");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].mount_point, "/a\tb\\c");
    EXPECT_EQ(m[1].device, "/dev/sdb2");
    EXPECT_EQ(m[1].fs_type, "xfs");

    struct Case {
        Mount mount;
        bool is_virtual;
    };
    // A mount is virtual by file-system type (tmpfs, proc, squashfs) or by a mount point inside
    // /sys. Overlay and network file systems count as real.
    std::vector<Case> cases = {
        {{"/dev/sda2", "/", "ext4"}, false},
        {{"overlay", "/", "overlay"}, false},
        {{"server:/share", "/mnt/nas", "nfs4"}, false},
        {{"tmpfs", "/tmp", "tmpfs"}, true},
        {{"proc", "/proc", "proc"}, true},
        {{"/dev/loop1", "/snap/x/1", "squashfs"}, true},
        {{"/dev/sda3", "/sys/firmware/efi/x", "ext4"}, true},
        {{"/dev/sda4", "/system", "ext4"}, false},  // only whole components of /sys count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mount.mount_point + " " + c.mount.fs_type);
        EXPECT_EQ(is_virtual_mount(c.mount), c.is_virtual);
    }
}

// Only "1" and "0", with an optional trailing newline, are recognised. Anything else, including
// "01" or an empty file, is unknown.
TEST(SysinfoParse, RotationalFlag) {
    EXPECT_EQ(parse_rotational("1\n"), DiskKind::hdd);
    EXPECT_EQ(parse_rotational("0\n"), DiskKind::ssd);
    for (const char* other : {"", "2", "01", "yes", "-1"}) EXPECT_EQ(parse_rotational(other), DiskKind::unknown);
}

// The test looks itself up among the host's processes, so it passes only while the test binary
// runs under the name core_tests.
TEST(SysinfoLive, ThisMachineHasProcessorsMemoryAndThisProcess) {
    Snapshot s = take_snapshot();
    EXPECT_FALSE(s.cpu_brands.empty());
    EXPECT_GT(s.total_memory, 0u);
    EXPECT_TRUE(s.kernel_version.has_value());
    EXPECT_NE(std::find(s.process_names.begin(), s.process_names.end(), "core_tests"), s.process_names.end());
}
