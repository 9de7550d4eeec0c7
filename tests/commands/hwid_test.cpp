/*
 * Tests how machine facts become the two identifier texts and their hashes. hwid_fact_text joins
 * the CPU brand, the CPU count, host, memory, the first disk's name and size, and the OS version
 * with "|", skipping absent facts. hidden_hwid_fact_text uses kernel, OS name and OS version
 * instead of disk facts. hwid() and hidden_hwid() cache one 40-hex-digit SHA-1 per process that
 * every thread shares.
 */
#include "commands/hwid.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "commands/hwid_facts.hpp"
#include "common/digest.hpp"

using namespace sorvel;
using sysinfo::Disk;
using sysinfo::Snapshot;

namespace {

// Four equal brand strings appear in the text as one brand followed by the count 4.
Snapshot full_machine() {
    Snapshot s;
    s.cpu_brands = {"Ryzen 7", "Ryzen 7", "Ryzen 7", "Ryzen 7"};
    s.host_name = "box";
    s.total_memory = 16000;
    s.kernel_version = "6.1.0";
    s.os_name = "Debian GNU/Linux";
    s.os_version = "12";
    return s;
}

// Only the name and the fourth value, the size, appear in the identifier text, as "/dev/sda1|500".
std::vector<Disk> one_disk(uint64_t size = 500) { return {{"/dev/sda1", "/", sysinfo::DiskKind::ssd, size, 100}}; }

}  // namespace

TEST(HwidFacts, PresentFactsJoinedInOrder) {
    Snapshot bare;
    bare.total_memory = 16000;
    Snapshot no_host = full_machine();
    no_host.host_name.reset();
    Snapshot no_versions = full_machine();
    no_versions.kernel_version.reset();
    no_versions.os_name.reset();
    no_versions.os_version.reset();

    struct Case {
        const char* what;
        Snapshot snap;
        std::vector<Disk> disks;
        std::string hwid, hidden;
    };
    // Each case gives both texts; the disk facts sit between memory and OS version, and only the
    // first disk in the list is used.
    std::vector<Case> cases = {
        {"everything", full_machine(), one_disk(), "Ryzen 7|4|box|16000|/dev/sda1|500|12",
         "Ryzen 7|4|box|16000|6.1.0|Debian GNU/Linux|12"},
        {"no disks", full_machine(), {}, "Ryzen 7|4|box|16000|12", "Ryzen 7|4|box|16000|6.1.0|Debian GNU/Linux|12"},
        {"memory alone", bare, {}, "16000", "16000"},
        {"no host", no_host, one_disk(), "Ryzen 7|4|16000|/dev/sda1|500|12",
         "Ryzen 7|4|16000|6.1.0|Debian GNU/Linux|12"},
        {"no versions", no_versions, one_disk(), "Ryzen 7|4|box|16000|/dev/sda1|500", "Ryzen 7|4|box|16000"},
        {"only the first disk counts", full_machine(),
         {{"/dev/nvme0n1p1", "/boot", sysinfo::DiskKind::ssd, 1, 1}, one_disk()[0]},
         "Ryzen 7|4|box|16000|/dev/nvme0n1p1|1|12", "Ryzen 7|4|box|16000|6.1.0|Debian GNU/Linux|12"},
        {"disk name with invalid UTF-8", bare, {{"/dev/\xff", "/", sysinfo::DiskKind::hdd, 9, 0}},
         "16000|/dev/\xEF\xBF\xBD|9", "16000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hwid_fact_text(c.snap, c.disks), c.hwid);
        EXPECT_EQ(hidden_hwid_fact_text(c.snap), c.hidden);
    }
}

TEST(HwidFacts, WhichChangesMoveWhichIdentifier) {
    // Hashing both texts shows which identifier a change moves; equal facts must give equal
    // hashes.
    auto ids = [](const Snapshot& s, const std::vector<Disk>& d) {
        return std::pair{sha1_hex(hwid_fact_text(s, d)), sha1_hex(hidden_hwid_fact_text(s))};
    };
    const auto base = ids(full_machine(), one_disk());
    EXPECT_EQ(ids(full_machine(), one_disk()), base);  // same facts, same texts

    // Disk size only feeds the visible identifier.
    auto bigger_disk = ids(full_machine(), one_disk(501));
    EXPECT_NE(bigger_disk.first, base.first);
    EXPECT_EQ(bigger_disk.second, base.second);

    // Kernel and OS name only feed the hidden identifier.
    for (auto change : {+[](Snapshot& s) { s.kernel_version = "6.2.0"; }, +[](Snapshot& s) { s.os_name = "Arch"; }}) {
        Snapshot s = full_machine();
        change(s);
        auto moved = ids(s, one_disk());
        EXPECT_EQ(moved.first, base.first);
        EXPECT_NE(moved.second, base.second);
    }
    // OS version, host and memory are in both texts, so both identifiers move.
    for (auto change : {+[](Snapshot& s) { s.os_version = "13"; }, +[](Snapshot& s) { s.host_name = "other"; },
                        +[](Snapshot& s) { s.total_memory = 32000; }}) {
        Snapshot s = full_machine();
        change(s);
        auto moved = ids(s, one_disk());
        EXPECT_NE(moved.first, base.first);
        EXPECT_NE(moved.second, base.second);
    }
}

TEST(Hwid, ComputedOnceAndSharedByAllThreads) {
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    // Eight threads race on the first call; every one must get the address of the same cached
    // string.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &hwid(); });
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, &hwid());
    EXPECT_EQ(hwid().size(), 40u);
    EXPECT_EQ(hidden_hwid().size(), 40u);
    // The cached values equal a fresh computation, which holds only while the machine's facts stay
    // the same during the test.
    EXPECT_EQ(hwid(), generate_hwid());  // this machine's facts have not changed meanwhile
    EXPECT_EQ(hidden_hwid(), generate_hidden_hwid());
}
