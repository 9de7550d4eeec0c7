#pragma once
// Arguments of a command call: the keys a command takes, their kinds, and
// their decoding from the call's JSON object.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/game_settings_record.hpp"
#include "common/result.hpp"

namespace sorvel {

enum class ArgKind { text, optional_text, boolean, text_list, game_settings };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

// Decoded values by key. Asking for a key the command does not declare, or as
// another kind, is a programming error and throws std::logic_error.
class Args {
public:
    using Value = std::variant<std::string, std::optional<std::string>, bool, std::vector<std::string>, GameSettings>;

    void add(std::string_view key, Value v) { values_.emplace_back(std::string(key), std::move(v)); }

    const std::string& text(std::string_view key) const;
    const std::optional<std::string>& optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    const std::vector<std::string>& texts(std::string_view key) const;
    const GameSettings& game_settings(std::string_view key) const;

private:
    template <class T>
    const T& get(std::string_view key) const;
    std::vector<std::pair<std::string, Value>> values_;
};

// Decodes the keys in order; the first failure is the error:
// "invalid args `<key>` for command `<command>`: <cause>". An `args` that is
// not an object counts as an object without keys.
Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs, const nlohmann::json& args);

}  // namespace sorvel
