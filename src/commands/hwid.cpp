/*
 * Builds two hardware identifiers as SHA-1 hex digests of fact strings taken from a system
 * snapshot, and caches each one for the life of the process. The fact functions take the snapshot
 * as input, so they can run on given data. The generate functions read the live machine, and hwid
 * and hidden_hwid call them at most once each.
 */
#include "commands/hwid.hpp"

#include <mutex>

#include "common/charset.hpp"
#include "common/digest.hpp"
#include "commands/hwid_facts.hpp"

namespace sorvel {

namespace {

// The leading facts both identifiers share: the first processor brand and how many brands the
// snapshot lists, then the host name if known, then total memory, which is always present.
void append_common(std::vector<std::string>& parts, const sysinfo::Snapshot& s) {
    if (!s.cpu_brands.empty()) {
        parts.push_back(s.cpu_brands.front());
        parts.push_back(std::to_string(s.cpu_brands.size()));
    }
    if (s.host_name) parts.push_back(*s.host_name);
    parts.push_back(std::to_string(s.total_memory));
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Separators go only between parts: {"A","4","h"} gives "A|4|h", and an empty list gives
        // an empty string.
        if (i) out += '|';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string hwid_fact_text(const sysinfo::Snapshot& s, const std::vector<sysinfo::Disk>& disks) {
    std::vector<std::string> parts;
    append_common(parts, s);
    if (!disks.empty()) {
        // Only the first listed disk counts, and its name is made valid UTF-8 before it joins the
        // text.
        parts.push_back(charset::to_valid_utf8(std::string_view(disks.front().name)));
        parts.push_back(std::to_string(disks.front().total_space));
    }
    if (s.os_version) parts.push_back(*s.os_version);
    return join(parts);
}

std::string hidden_hwid_fact_text(const sysinfo::Snapshot& s) {
    std::vector<std::string> parts;
    append_common(parts, s);
    if (s.kernel_version) parts.push_back(*s.kernel_version);
    if (s.os_name) parts.push_back(*s.os_name);
    if (s.os_version) parts.push_back(*s.os_version);
    return join(parts);
}

// The process list plays no part in either identifier, so it is not read.
std::string generate_hwid() {
    return sha1_hex(hwid_fact_text(sysinfo::take_snapshot(false), sysinfo::list_disks()));
}

std::string generate_hidden_hwid() { return sha1_hex(hidden_hwid_fact_text(sysinfo::take_snapshot(false))); }

const std::string& hwid() {
    static std::once_flag once;
    static std::string value;
    // call_once runs the computation exactly once, even when several threads ask for the first
    // time together. Later callers get the stored string without recomputing it.
    std::call_once(once, [] { value = generate_hwid(); });
    return value;
}

const std::string& hidden_hwid() {
    static std::once_flag once;
    static std::string value;
    std::call_once(once, [] { value = generate_hidden_hwid(); });
    return value;
}

}  // namespace sorvel
