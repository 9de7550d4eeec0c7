#pragma once
// Entry point for commands from the page: finds the named command in the
// table, decodes its arguments, runs it (now or on a task) and replies.
#include "common/command.hpp"
#include "common/result.hpp"

namespace sorvel {

// Returns false, sending nothing, when the name is unknown; otherwise exactly
// one reply is sent through call.reply, now (sync) or later (async).
bool command_dispatcher(sorvel::CommandCall& call);

struct CommandRow;
// Decodes the arguments, runs the row's handler and gives the reply's JSON
// text or the error, with its kind. Nothing escapes: a handler that throws
// becomes an error.
Result<std::string> run_command(const CommandRow& row, const nlohmann::json& args,
                                const std::shared_ptr<AppHandle>& app);
// Runs one table row for the call, as command_dispatcher does for a known name.
void dispatch_command(const CommandRow& row, CommandCall& call);

}  // namespace sorvel
