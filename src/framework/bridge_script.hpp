#pragma once
// The page side of the command channel, injected at document start into the
// application's top frame. It defines the frozen global `<global>` with
// invoke(cmd, args), callback(fn), uncallback(id) and the hidden
// __deliver(id, msg) and __deliverBatch(batch) through which native code
// hands events to callbacks.
#include <string>
#include <string_view>

namespace sorvel::fw {

inline constexpr std::string_view kBridgeGlobal = "__SORVEL_IPC__";
inline constexpr std::string_view kMessageHandler = "sorvel";

std::string bridge_script(std::string_view token);

}  // namespace sorvel::fw
