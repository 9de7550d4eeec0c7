#include "discord/presence.hpp"

namespace sorvel {

// No presence connection can be opened yet, so there is nothing to stop.
Status discord_rpc_stop() { return {}; }

}  // namespace sorvel
