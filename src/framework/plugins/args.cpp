/*
 * Reads typed values from a plugin call's JSON arguments. A missing key or wrong type becomes an
 * error text naming the argument and the command.
 */
#include "framework/plugins/args.hpp"

namespace sorvel::fw::args {

using nlohmann::json;

// The part after the first '|': "plugin:dialog|open" gives "open". A key without '|' is returned
// whole.
std::string_view command_name(const PluginCall& call) {
    std::string_view k = call.key;
    auto bar = k.find('|');
    return bar == std::string_view::npos ? k : k.substr(bar + 1);
}

std::string invalid(const PluginCall& call, std::string_view key, std::string_view cause) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_name(call)) +
           "`: " + std::string(cause);
}

namespace {
std::string missing(const PluginCall& call, std::string_view key) {
    // The command name appears twice in the final text: once from invalid and once in the cause.
    return invalid(call, key,
                   "command " + std::string(command_name(call)) + " missing required key " + std::string(key));
}
std::string wrong_type(const PluginCall& call, std::string_view key, const json& v, std::string_view wanted) {
    return invalid(call, key, "invalid type: " + std::string(v.type_name()) + ", expected " + std::string(wanted));
}
}  // namespace

Result<std::string> text(const PluginCall& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end()) return Err(missing(call, key));
    if (!it->is_string()) return Err(wrong_type(call, key, *it, "a string"));
    return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const PluginCall& call, std::string_view key) {
    auto it = call.args.find(key);
    // Unlike text, a JSON null counts as absent here.
    if (it == call.args.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Err(wrong_type(call, key, *it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

Result<int64_t> integer(const PluginCall& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end()) return Err(missing(call, key));
    // Only JSON integers pass, so a float such as 3.0 is rejected.
    if (!it->is_number_integer()) return Err(wrong_type(call, key, *it, "an integer"));
    return it->get<int64_t>();
}

}  // namespace sorvel::fw::args
