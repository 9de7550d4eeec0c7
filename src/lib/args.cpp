#include "lib/args.hpp"

#include <stdexcept>

namespace sorvel {

namespace {

using J = nlohmann::json;

Result<Args::Value> decode_value(ArgKind kind, const J& v) {
    switch (kind) {
        case ArgKind::text:
            if (!v.is_string()) return Err(json_type_error(v, "a string"));
            return Args::Value(v.get<std::string>());
        case ArgKind::optional_text:
            if (v.is_null()) return Args::Value(std::optional<std::string>());
            if (!v.is_string()) return Err(json_type_error(v, "a string"));
            return Args::Value(std::optional<std::string>(v.get<std::string>()));
        case ArgKind::boolean:
            if (!v.is_boolean()) return Err(json_type_error(v, "a boolean"));
            return Args::Value(v.get<bool>());
        case ArgKind::text_list: {
            if (!v.is_array()) return Err(json_type_error(v, "a sequence"));
            std::vector<std::string> list;
            list.reserve(v.size());
            for (const auto& item : v) {
                if (!item.is_string()) return Err(json_type_error(item, "a string"));
                list.push_back(item.get<std::string>());
            }
            return Args::Value(std::move(list));
        }
        case ArgKind::game_settings: {
            auto s = decode_game_settings(v);
            if (!s) return Err(s.error());
            return Args::Value(std::move(*s));
        }
    }
    return Err("unknown argument kind");
}

}  // namespace

template <class T>
const T& Args::get(std::string_view key) const {
    for (const auto& [k, v] : values_) {
        if (k != key) continue;
        if (const T* p = std::get_if<T>(&v)) return *p;
        throw std::logic_error("argument `" + k + "` read as the wrong kind");
    }
    throw std::logic_error("no argument `" + std::string(key) + "`");
}

const std::string& Args::text(std::string_view key) const { return get<std::string>(key); }
const std::optional<std::string>& Args::optional_text(std::string_view key) const {
    return get<std::optional<std::string>>(key);
}
bool Args::boolean(std::string_view key) const { return get<bool>(key); }
const std::vector<std::string>& Args::texts(std::string_view key) const {
    return get<std::vector<std::string>>(key);
}
const GameSettings& Args::game_settings(std::string_view key) const { return get<GameSettings>(key); }

Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs, const J& args) {
    static const J kNoKeys = J::object();
    const J& obj = args.is_object() ? args : kNoKeys;
    Args out;
    for (const ArgSpec& spec : specs) {
        auto frame = [&](const std::string& cause) {
            return Err("invalid args `" + std::string(spec.key) + "` for command `" + std::string(command) +
                       "`: " + cause);
        };
        auto it = obj.find(spec.key);
        if (it == obj.end()) {
            if (spec.kind == ArgKind::optional_text) {
                out.add(spec.key, std::optional<std::string>());
                continue;
            }
            return frame("command " + std::string(command) + " missing required key " + std::string(spec.key));
        }
        auto value = decode_value(spec.kind, *it);
        if (!value) return frame(value.error());
        out.add(spec.key, std::move(*value));
    }
    return out;
}

}  // namespace sorvel
