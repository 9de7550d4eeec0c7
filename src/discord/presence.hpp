#pragma once
// Discord Rich Presence for the launcher and the running game.
#include "common/result.hpp"

namespace sorvel {

// Clears the activity, closes the connection and forgets its application id
// and start time.
Status discord_rpc_stop();

}  // namespace sorvel
