// plugin:process|... - registered for its family; the page calls none of its
// commands, so none is offered.
#include "framework/plugin.hpp"

namespace sorvel::fw {

Plugin process_plugin() { return Plugin{"process", {}}; }

}  // namespace sorvel::fw
