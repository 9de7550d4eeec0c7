/*
 * Checks choose_system_disk and system_info_json. choose_system_disk takes the first disk mounted
 * at "/" or at an upper-case drive root such as "C:/" or "C:\". system_info_json flattens a
 * Snapshot plus a disk list into one JSON object, with a fixed key order and textual fallbacks for
 * unknown facts.
 */
#include "commands/system_info.hpp"

#include <gtest/gtest.h>

using namespace sorvel;
using sysinfo::Disk;
using sysinfo::DiskKind;

namespace {

// The free space is always half the total, so the disk_free in the JSON tests below is total / 2,
// e.g. 100 gives 50.
Disk disk(const char* mount, uint64_t total, DiskKind kind = DiskKind::ssd) {
    return {"/dev/x", mount, kind, total, total / 2};
}

}  // namespace

TEST(SystemDisk, RootOrWindowsDriveElseTheFirst) {
    struct Case {
        const char* what;
        std::vector<Disk> disks;
        int chosen;  // index, -1 for none
    };
    // The first match in list order wins, whether it is the root or a drive. The "//" mount, a
    // lower-case "c:/" and "C:" without a separator do not match, so the first disk is chosen
    // instead.
    std::vector<Case> cases = {
        {"root listed second", {disk("/boot", 1), disk("/", 2)}, 1},
        {"windows drive with slash", {disk("D:/", 1), disk("C:/", 2)}, 1},
        {"windows drive with backslash", {disk("/home", 1), disk("C:\\", 2)}, 1},
        {"first of several matches", {disk("/data", 1), disk("C:/", 2), disk("/", 3)}, 1},
        {"only below the root", {disk("/home", 1), disk("/mnt/games", 2)}, 0},
        {"near misses", {disk("/home", 1), disk("//", 2), disk("c:/", 3), disk("C:", 4)}, 0},
        {"no disks", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Disk* d = choose_system_disk(c.disks);
        if (c.chosen < 0)
            EXPECT_EQ(d, nullptr);
        else
            EXPECT_EQ(d, &c.disks[static_cast<size_t>(c.chosen)]);
    }
}

TEST(SystemInfoJson, FactsInOrder) {
    sysinfo::Snapshot s;
    s.cpu_brands = {"Ryzen", "Ryzen"};
    s.total_memory = 1000;
    s.available_memory = 300;
    s.total_swap = 50;
    s.free_swap = 20;
    s.host_name = "box";
    s.os_name = "Debian GNU/Linux";
    s.os_version = "12";
    s.kernel_version = "6.1.0";
    // used_memory is total minus available: 1000 - 300 = 700. used_swap is 50 - 20 = 30. cpu_cores
    // is the count of brand entries. The disk fields come from the "/" disk (100 total, 50 free,
    // HDD), not from /boot.
    auto j = system_info_json(s, {disk("/boot", 10, DiskKind::ssd), disk("/", 100, DiskKind::hdd)});
    EXPECT_EQ(j.dump(),
              R"({"os_name":"Debian GNU/Linux","os_version":"12","kernel_version":"6.1.0","hostname":"box",)"
              R"("cpu_brand":"Ryzen","cpu_cores":2,"total_memory":1000,"used_memory":700,"total_swap":50,)"
              R"("used_swap":30,"gpu_name":"N/A","gpu_driver":"N/A","disk_free":50,"disk_total":100,)"
              R"("disk_kind":"HDD"})");
}

TEST(SystemInfoJson, FallbacksWhenNothingIsKnown) {
    // With an empty snapshot and no disks, every text fact becomes "Unknown" and every number
    // becomes 0.
    auto j = system_info_json({}, {});
    EXPECT_EQ(j.dump(),
              R"({"os_name":"Unknown","os_version":"Unknown","kernel_version":"Unknown","hostname":"Unknown",)"
              R"("cpu_brand":"Unknown","cpu_cores":0,"total_memory":0,"used_memory":0,"total_swap":0,)"
              R"("used_swap":0,"gpu_name":"N/A","gpu_driver":"N/A","disk_free":0,"disk_total":0,)"
              R"("disk_kind":"Unknown"})");
}

// Available above total clamps the used value to 0 instead of wrapping around an unsigned
// subtraction.
TEST(SystemInfoJson, DiskKindsAndRacyCounters) {
    sysinfo::Snapshot s;
    s.total_memory = 100;
    s.available_memory = 150;  // counters read at different moments
    s.total_swap = 0;
    s.free_swap = 10;
    auto j = system_info_json(s, {disk("/", 1, DiskKind::unknown)});
    EXPECT_EQ(j["used_memory"], 0);
    EXPECT_EQ(j["used_swap"], 0);
    EXPECT_EQ(j["disk_kind"], "Unknown");
    EXPECT_EQ(system_info_json(s, {disk("/", 1, DiskKind::ssd)})["disk_kind"], "SSD");
}
