// plugin:fs|... - registered for its family; the page reads and writes files
// only through the launcher's own commands, so none is offered.
#include "framework/plugin.hpp"

namespace sorvel::fw {

Plugin fs_plugin() { return Plugin{"fs", {}}; }

}  // namespace sorvel::fw
