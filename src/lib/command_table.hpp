#pragma once
// The table of native commands: for each, its name, whether it runs on the
// calling thread or as a task, its argument keys in decoding order, and the
// handler that does its work.
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "lib/args.hpp"

namespace sorvel {

// What a handler may use besides its arguments.
struct CommandContext {
    std::shared_ptr<AppHandle> app;
};

using CommandFn = std::function<Result<nlohmann::ordered_json>(const Args&, CommandContext&)>;

// sync: one at a time, in call order, on the command thread (the window's
// thread never waits for a command); the presence commands (discord_rpc_*)
// likewise, on a thread of their own; window: a sync command that only
// operates the window, run on the caller's (the window's) thread when no
// sync command is queued or running, else queued behind them; instant: a
// sync command that computes its reply from memory alone (no file, program
// or network), run like a window command, so it costs no thread hand-off;
// async: a task of its own, replies in any order.
enum class CommandMode { sync, async, window, instant };

inline bool is_sync(CommandMode m) { return m != CommandMode::async; }

struct CommandRow {
    std::string_view name;
    CommandMode mode;
    std::vector<ArgSpec> keys;
    CommandFn handler = {};
};

// All commands, in alphabetical order.
const std::vector<CommandRow>& command_table();

// Exact, case-sensitive look-up; null for a name outside the table.
const CommandRow* find_command(std::string_view name);

}  // namespace sorvel
