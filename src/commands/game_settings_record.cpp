/*
 * Converts GameSettings to and from JSON through one table of 35 key and member-pointer pairs, so
 * encoding, object decoding and array decoding all walk the same order. decode_game_settings picks
 * the object or the array form and hands each value to decode_field, which checks the value's JSON
 * type and range against the member's type. encode_game_settings writes each member under its key
 * and passes floats through float_json. The table is built on first use and shared by every
 * caller.
 */
#include "commands/game_settings_record.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace sorvel {

namespace {

using J = nlohmann::json;

// Nearest 32-bit float; beyond its range, infinity.
float to_float(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kHalfUlpAtMax = 0x1p103;  // past this, the nearest float is infinity
    // Casting a finite double outside the float range is undefined in C++, so such values are
    // placed by hand. Values still nearer to the largest float than to infinity become that float;
    // the rest become infinity with the same sign. NaN and in-range values take the plain cast
    // below.
    if (std::isfinite(d) && std::fabs(d) > kMax) {
        if (std::fabs(d) >= kMax + kHalfUlpAtMax) return std::copysign(std::numeric_limits<float>::infinity(), d);
        return static_cast<float>(std::copysign(kMax, d));
    }
    return static_cast<float>(d);
}

Status decode_field(const GameSettingsField& f, const J& v, GameSettings& out) {
    // The variant holds a pointer to an int32_t, bool or float member. T is that member's type, so
    // only the matching branch is compiled for each alternative.
    return std::visit(
        [&](auto member) -> Status {
            using T = std::remove_reference_t<decltype(out.*member)>;
            if constexpr (std::is_same_v<T, bool>) {
                if (!v.is_boolean()) return Err(json_type_error(v, "a boolean"));
                out.*member = v.get<bool>();
            } else if constexpr (std::is_same_v<T, int32_t>) {
                // The JSON library reports non-negative integers as unsigned, so both branches are
                // needed. 3000000000 arrives unsigned and fails the upper bound; -5 arrives signed
                // and passes the range check.
                if (v.is_number_unsigned()) {
                    auto n = v.get<uint64_t>();
                    if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
                        return Err("invalid value: integer `" + std::to_string(n) + "`, expected i32");
                    out.*member = static_cast<int32_t>(n);
                } else if (v.is_number_integer()) {
                    auto n = v.get<int64_t>();
                    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
                        return Err("invalid value: integer `" + std::to_string(n) + "`, expected i32");
                    out.*member = static_cast<int32_t>(n);
                } else {
                    return Err(json_type_error(v, "i32"));
                }
            } else {
                // Any JSON number is accepted, integers included, so 1 decodes as 1.0f.
                // Non-numbers, null among them, are type errors.
                if (!v.is_number()) return Err(json_type_error(v, "f32"));
                out.*member = to_float(v.get<double>());
            }
            return {};
        },
        f.member);
}

// The reply form of one float: the shortest decimal that reads back as it.
J float_json(float f) {
    // Infinity and NaN have no JSON number form, so they are sent as null.
    if (!std::isfinite(f)) return nullptr;
    char buf[64];
    // to_chars gives the shortest text that reads back as the same float, and reading that text as
    // a double makes the JSON writer print that short form. For 0.52f, widening alone prints
    // 0.5199999809265137, while this path prints 0.52. If to_chars fails, d stays the widened
    // float.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    double d = f;
    if (ec == std::errc()) std::from_chars(buf, end, d);
    return d;
}

}  // namespace

// Built once on the first call as a function-local static and returned by reference to every
// caller. The entries follow the struct's declaration order, which is also the order of the array
// form. The fixed array size means a 36th entry would not compile.
const std::array<GameSettingsField, kGameSettingsFieldCount>& game_settings_fields() {
    using G = GameSettings;
    static const std::array<GameSettingsField, kGameSettingsFieldCount> fields = {{
        {"screen_width", &G::screen_width},
        {"screen_height", &G::screen_height},
        {"screen_windowed", &G::screen_windowed},
        {"brightness", &G::brightness},
        {"vsync", &G::vsync},
        {"performance_level", &G::performance_level},
        {"base_texture_filter", &G::base_texture_filter},
        {"base_texture_max_anisotropy", &G::base_texture_max_anisotropy},
        {"road_texture_filter", &G::road_texture_filter},
        {"road_texture_max_anisotropy", &G::road_texture_max_anisotropy},
        {"car_environment_map", &G::car_environment_map},
        {"global_detail_level", &G::global_detail_level},
        {"road_reflection", &G::road_reflection},
        {"shader_detail", &G::shader_detail},
        {"shadow_detail", &G::shadow_detail},
        {"fsaa_level", &G::fsaa_level},
        {"motion_blur", &G::motion_blur},
        {"particle_system", &G::particle_system},
        {"post_processing", &G::post_processing},
        {"rain", &G::rain},
        {"water_sim", &G::water_sim},
        {"visual_treatment", &G::visual_treatment},
        {"max_skid_marks", &G::max_skid_marks},
        {"audio_mode", &G::audio_mode},
        {"audio_quality", &G::audio_quality},
        {"master_volume", &G::master_volume},
        {"sfx_volume", &G::sfx_volume},
        {"car_volume", &G::car_volume},
        {"speech_volume", &G::speech_volume},
        {"music_volume", &G::music_volume},
        {"frontend_music_volume", &G::frontend_music_volume},
        {"camera", &G::camera},
        {"transmission", &G::transmission},
        {"damage", &G::damage},
        {"speed_units", &G::speed_units},
    }};
    return fields;
}

nlohmann::ordered_json encode_game_settings(const GameSettings& s) {
    // ordered_json keeps insertion order, so the keys come out in table order rather than sorted.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& f : game_settings_fields()) {
        std::visit(
            [&](auto member) {
                using T = std::remove_cvref_t<decltype(s.*member)>;
                if constexpr (std::is_same_v<T, float>)
                    j[std::string(f.key)] = float_json(s.*member);
                else
                    j[std::string(f.key)] = s.*member;
            },
            f.member);
    }
    return j;
}

Result<GameSettings> decode_game_settings(const J& v) {
    // Starts from the defaults, but every success path below has overwritten all 35 members.
    GameSettings out;
    const auto& fields = game_settings_fields();
    if (v.is_object()) {
        // Wrong values are found while reading the map, missing keys after it.
        for (const auto& f : fields) {
            // Keys are looked up in table order, so when two values are bad, the one earlier in
            // the table is reported. Unknown keys are never looked at.
            auto it = v.find(f.key);
            if (it == v.end()) continue;
            if (auto st = decode_field(f, *it, out); !st) return Err(st.error());
        }
        // Reached only once every present value has decoded, so a bad value is reported before any
        // missing key.
        for (const auto& f : fields)
            if (!v.contains(f.key)) return Err("missing field `" + std::string(f.key) + "`");
        return out;
    }
    if (v.is_array()) {
        for (size_t i = 0; i < fields.size(); ++i) {
            // The error for a short array names the length reached. A 10-element array gives
            // "invalid length 10", but only after its ten values have decoded.
            if (i >= v.size())
                return Err("invalid length " + std::to_string(i) + ", expected struct GameSettings with " +
                           std::to_string(fields.size()) + " elements");
            if (auto st = decode_field(fields[i], v[i], out); !st) return Err(st.error());
        }
        // Excess length is checked only after all 35 values decode, so a bad value among the first
        // 35 is reported instead of the length error.
        if (v.size() > fields.size())
            return Err("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
        return out;
    }
    // Strings, numbers, booleans and null are none of the accepted forms.
    return Err(json_type_error(v, "struct GameSettings"));
}

}  // namespace sorvel
