#pragma once
// Entry point for commands from the page: finds the named command in the
// table, decodes its arguments, runs it (now or on a task) and replies.
#include "common/command.hpp"

namespace sorvel {

// Returns false, sending nothing, when the name is unknown; otherwise exactly
// one reply is sent through call.reply, now (sync) or later (async).
bool command_dispatcher(sorvel::CommandCall& call);

struct CommandRow;
// Runs one table row for the call, as command_dispatcher does for a known name.
void dispatch_command(const CommandRow& row, CommandCall& call);

}  // namespace sorvel
