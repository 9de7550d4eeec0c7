#pragma once
// The two hardware identifiers: computed once per process, never change.
#include <string>

namespace sorvel {

std::string generate_hwid();
std::string generate_hidden_hwid();

// The process-wide values `HWID` and `HIDDEN_HWID`; the first reader computes.
const std::string& hwid();
const std::string& hidden_hwid();

}  // namespace sorvel
