#pragma once
// The per-process secret that marks calls coming from the application's own
// bridge.
#include <string>

#include "common/result.hpp"

namespace sorvel::fw {

// 128 random bits from the system, as 32 lower-case hex digits.
Result<std::string> make_ipc_token();

}  // namespace sorvel::fw
