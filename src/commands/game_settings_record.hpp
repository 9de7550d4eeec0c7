#pragma once
// `GameSettings`: the game's 35 video, audio and gameplay options, their JSON
// reply form and their decoding from a command argument.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace sorvel {

// Field order is the order of the JSON keys and of the array form.
struct GameSettings {
    int32_t screen_width = 1024;
    int32_t screen_height = 768;
    bool screen_windowed = false;
    int32_t brightness = 52;
    bool vsync = true;
    int32_t performance_level = 2;
    int32_t base_texture_filter = 0;
    int32_t base_texture_max_anisotropy = 0;
    int32_t road_texture_filter = 0;
    int32_t road_texture_max_anisotropy = 0;
    int32_t car_environment_map = 0;
    int32_t global_detail_level = 0;
    int32_t road_reflection = 0;
    int32_t shader_detail = 0;
    int32_t shadow_detail = 0;
    int32_t fsaa_level = 0;
    bool motion_blur = false;
    bool particle_system = false;
    bool post_processing = false;
    bool rain = false;
    bool water_sim = false;
    bool visual_treatment = false;
    int32_t max_skid_marks = 0;
    int32_t audio_mode = 1;
    int32_t audio_quality = 0;
    float master_volume = 1.0f;
    float sfx_volume = 0.52f;
    float car_volume = 0.52f;
    float speech_volume = 0.52f;
    float music_volume = 0.52f;
    float frontend_music_volume = 0.52f;
    int32_t camera = 2;
    int32_t transmission = 1;
    bool damage = true;
    int32_t speed_units = 1;

    bool operator==(const GameSettings&) const = default;
};

struct GameSettingsField {
    std::string_view key;
    std::variant<int32_t GameSettings::*, bool GameSettings::*, float GameSettings::*> member;
};
inline constexpr size_t kGameSettingsFieldCount = 35;
// The fields in declaration order.
const std::array<GameSettingsField, kGameSettingsFieldCount>& game_settings_fields();

// The reply form: the 35 keys in order; floats in their shortest form that
// reads back as the same 32-bit float, null when not finite.
nlohmann::ordered_json encode_game_settings(const GameSettings& s);

// From an object holding all 35 keys (others ignored) or an array of the 35
// values in field order. The error is the JSON reader's description, e.g.
// "missing field `rain`" or "invalid value: integer `3000000000`, expected i32".
Result<GameSettings> decode_game_settings(const nlohmann::json& v);

}  // namespace sorvel
