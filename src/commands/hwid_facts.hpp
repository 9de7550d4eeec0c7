#pragma once
// How the two hardware identifiers are made from the machine's facts.
#include <string>
#include <vector>

#include "commands/sysinfo_source.hpp"

namespace sorvel {

// The present facts joined with "|"; absent facts are left out entirely.
// HWID: processor brand and count, host, memory, first disk and its size, OS version.
std::string hwid_fact_text(const sysinfo::Snapshot& s, const std::vector<sysinfo::Disk>& disks);
// HIDDEN_HWID: processor brand and count, host, memory, kernel, OS name, OS version.
std::string hidden_hwid_fact_text(const sysinfo::Snapshot& s);

}  // namespace sorvel
