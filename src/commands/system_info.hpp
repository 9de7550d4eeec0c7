#pragma once
// The `SystemInfo` reply of the diagnostics page.
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/sysinfo_source.hpp"

namespace sorvel {

// The disk mounted at "/", "C:\" or "C:/", else the first one; null when none.
const sysinfo::Disk* choose_system_disk(const std::vector<sysinfo::Disk>& disks);

// The 15 keys of `SystemInfo`, in order, with their fallbacks.
nlohmann::ordered_json system_info_json(const sysinfo::Snapshot& s, const std::vector<sysinfo::Disk>& disks);

nlohmann::ordered_json get_system_info();

}  // namespace sorvel
