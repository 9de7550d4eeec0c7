#pragma once
// Reading plug-in command arguments, with the channel's usual error texts.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/plugin.hpp"

namespace sorvel::fw::args {

// The command part of "plugin:<family>|<command>".
std::string_view command_name(const PluginCall& call);

std::string invalid(const PluginCall& call, std::string_view key, std::string_view cause);

Result<std::string> text(const PluginCall& call, std::string_view key);
// Missing or null: nothing.
Result<std::optional<std::string>> optional_text(const PluginCall& call, std::string_view key);
Result<int64_t> integer(const PluginCall& call, std::string_view key);

}  // namespace sorvel::fw::args
