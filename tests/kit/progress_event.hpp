#pragma once
// A "download-progress" payload as a command sends it while it has no speed,
// time left or error to tell: for comparing with what was recorded.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace sorvel::testkit {

inline nlohmann::ordered_json progress_event(const std::string& status, const std::string& line, uint32_t current,
                                             uint32_t total, uint64_t bytes = 0, uint64_t total_bytes = 0) {
    nlohmann::ordered_json j;
    j["status"] = status;
    j["file_name"] = line;
    j["current_file"] = current;
    j["total_files"] = total;
    j["downloaded_bytes"] = bytes;
    j["total_bytes"] = total_bytes;
    j["speed"] = 0;
    j["eta"] = 0;
    j["error"] = nullptr;
    return j;
}

}  // namespace sorvel::testkit
