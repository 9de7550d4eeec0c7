/*
 * Builds the SystemInfo JSON reply from a machine snapshot and its list of mounted disks.
 * get_system_info takes both from the running system, and system_info_json maps them to fixed keys
 * with "Unknown", "N/A" or 0 as fallbacks. choose_system_disk picks the single disk whose space
 * and kind are reported. Raw byte strings pass through to_valid_utf8 before they reach the JSON,
 * because nlohmann::json refuses to dump invalid UTF-8.
 */
#include "commands/system_info.hpp"

#include "common/charset.hpp"

namespace sorvel {

namespace {

std::string text_of(const std::string& bytes) { return charset::to_valid_utf8(std::string_view(bytes)); }

}  // namespace

const sysinfo::Disk* choose_system_disk(const std::vector<sysinfo::Disk>& disks) {
    for (const auto& d : disks) {
        // The mount point is compared after conversion, so raw bytes are never compared with the
        // literals directly.
        std::string mp = text_of(d.mount_point);
        if (mp == "/" || mp == "C:\\" || mp == "C:/") return &d;
    }
    // The fallback depends on the order read_disks keeps from the mounts file.
    return disks.empty() ? nullptr : &disks.front();
}

nlohmann::ordered_json system_info_json(const sysinfo::Snapshot& s, const std::vector<sysinfo::Disk>& disks) {
    auto or_unknown = [](const std::optional<std::string>& v) { return v ? text_of(*v) : std::string("Unknown"); };
    // Totals and remainders come from separate counters; never let a racy
    // pair wrap around.
    auto used = [](uint64_t total, uint64_t left) { return total > left ? total - left : uint64_t{0}; };
    const sysinfo::Disk* disk = choose_system_disk(disks);
    std::string kind = "Unknown";
    if (disk && disk->kind == sysinfo::DiskKind::hdd) kind = "HDD";
    if (disk && disk->kind == sysinfo::DiskKind::ssd) kind = "SSD";

    nlohmann::ordered_json j;
    j["os_name"] = or_unknown(s.os_name);
    j["os_version"] = or_unknown(s.os_version);
    j["kernel_version"] = or_unknown(s.kernel_version);
    j["hostname"] = or_unknown(s.host_name);
    j["cpu_brand"] = s.cpu_brands.empty() ? std::string("Unknown") : text_of(s.cpu_brands.front());
    // One entry per processor, so this counts logical processors, not physical cores.
    j["cpu_cores"] = static_cast<uint64_t>(s.cpu_brands.size());
    j["total_memory"] = s.total_memory;
    j["used_memory"] = used(s.total_memory, s.available_memory);
    j["total_swap"] = s.total_swap;
    j["used_swap"] = used(s.total_swap, s.free_swap);
    j["gpu_name"] = "N/A";
    j["gpu_driver"] = "N/A";
    // Without any disk, free and total space are both reported as 0.
    j["disk_free"] = disk ? disk->available_space : uint64_t{0};
    j["disk_total"] = disk ? disk->total_space : uint64_t{0};
    j["disk_kind"] = kind;
    return j;
}

nlohmann::ordered_json get_system_info() {
    // The process list is not part of the reply, so it is not read.
    return system_info_json(sysinfo::take_snapshot(false), sysinfo::list_disks());
}

}  // namespace sorvel
