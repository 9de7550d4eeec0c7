/*
 * Tests the JSON record for GameSettings. encode_game_settings builds an ordered object of 35
 * keys. decode_game_settings reads either that object or a positional array in
 * game_settings_fields() order. json_type_error formats the "invalid type" text that decoding
 * returns. Each test starts from a fully valid encoded object, changes one key, and checks either
 * the decoded struct or the exact error string.
 */
#include "commands/game_settings_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace sorvel;
using nlohmann::json;

namespace {

// Dumping and reparsing gives the decoder text-level JSON, the same shape a client would send,
// instead of the encoder's in-memory value.
json full_object(const GameSettings& s = {}) { return json::parse(encode_game_settings(s).dump()); }

// obj is taken by value, so calls nest to change several keys while the caller's object stays
// untouched.
json with(json obj, const char* key, json value) {
    obj[key] = std::move(value);
    return obj;
}

}  // namespace

TEST(GameSettingsRecord, ReplyHasTheKeysInFieldOrderAndShortFloats) {
    auto j = encode_game_settings(GameSettings{});
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // Keys are checked by position, so adding, removing or reordering a GameSettings field shifts
    // these indexes and the count of 35.
    ASSERT_EQ(keys.size(), 35u);
    EXPECT_EQ(keys.front(), "screen_width");
    EXPECT_EQ(keys[2], "screen_windowed");
    EXPECT_EQ(keys[25], "master_volume");
    EXPECT_EQ(keys.back(), "speed_units");
    std::string text = j.dump();
    // Floats must print in their shortest form (0.52, not the widened double digits of a float),
    // and whole floats keep ".0".
    EXPECT_NE(text.find("\"sfx_volume\":0.52,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"master_volume\":1.0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"screen_width\":1024,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"vsync\":true,"), std::string::npos) << text;
}

TEST(GameSettingsRecord, NonFiniteFloatsAreWrittenAsNull) {
    GameSettings s;
    s.master_volume = std::numeric_limits<float>::infinity();
    s.car_volume = std::numeric_limits<float>::quiet_NaN();
    auto j = encode_game_settings(s);
    // JSON has no infinity or NaN, so these encode as null. Decoding null into f32 fails (see
    // DecodingErrors), so non-finite values do not round trip.
    EXPECT_TRUE(j["master_volume"].is_null());
    EXPECT_TRUE(j["car_volume"].is_null());
}

TEST(GameSettingsRecord, DecodesWhatItWrites) {
    GameSettings s;
    s.screen_width = -5;
    s.brightness = std::numeric_limits<int32_t>::min();
    s.performance_level = std::numeric_limits<int32_t>::max();
    s.damage = false;
    s.frontend_music_volume = 0.1f;
    // The extra key shows that unknown keys are ignored. The i32 extremes show that no narrowing
    // happens on the way through.
    auto r = decode_game_settings(with(full_object(s), "unknown_key", "ignored"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, s);
}

TEST(GameSettingsRecord, FloatFieldsTakeAnyNumber) {
    // Integer 1 is accepted for an f32 field. 1e300 and -1e39 lie outside float range and become
    // positive and negative infinity instead of failing.
    auto r = decode_game_settings(with(with(full_object(), "sfx_volume", 1), "car_volume", 1e300));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->sfx_volume, 1.0f);
    EXPECT_TRUE(std::isinf(r->car_volume));
    r = decode_game_settings(with(full_object(), "car_volume", -1e39));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::isinf(r->car_volume) && r->car_volume < 0);
}

TEST(GameSettingsRecord, DecodingErrors) {
    json no_rain = full_object();
    no_rain.erase("rain");
    json no_rain_bad_width = with(no_rain, "screen_width", "wide");
    json short_arr = json::array();
    // Builds the positional form by copying each field's value in declared order, then drops the
    // last to get 34 values.
    for (const auto& f : game_settings_fields()) short_arr.push_back(full_object()[std::string(f.key)]);
    short_arr.erase(short_arr.size() - 1);
    json bad_element = json::array({1, 2, "x"});

    struct Case {
        json input;
        std::string error;
    };
    // no_rain_bad_width reports the width, so present values are type-checked before missing keys
    // are looked for. bad_element has only 3 values yet fails on its third, screen_windowed: array
    // values are decoded one by one, and the length error comes only when values run out.
    std::vector<Case> cases = {
        {no_rain, "missing field `rain`"},
        {no_rain_bad_width, "invalid type: string \"wide\", expected i32"},  // wrong values before missing keys
        {with(full_object(), "screen_width", 2147483648LL), "invalid value: integer `2147483648`, expected i32"},
        {with(full_object(), "screen_width", -2147483649LL), "invalid value: integer `-2147483649`, expected i32"},
        {with(full_object(), "brightness", 5.0), "invalid type: floating point `5.0`, expected i32"},
        {with(full_object(), "brightness", nullptr), "invalid type: null, expected i32"},
        {with(full_object(), "vsync", 1), "invalid type: integer `1`, expected a boolean"},
        {with(full_object(), "master_volume", true), "invalid type: boolean `true`, expected f32"},
        {with(full_object(), "master_volume", "0.5"), "invalid type: string \"0.5\", expected f32"},
        {json("settings"), "invalid type: string \"settings\", expected struct GameSettings"},
        {json(nullptr), "invalid type: null, expected struct GameSettings"},
        {json(7), "invalid type: integer `7`, expected struct GameSettings"},
        {json::array(), "invalid length 0, expected struct GameSettings with 35 elements"},
        {short_arr, "invalid length 34, expected struct GameSettings with 35 elements"},
        {bad_element, "invalid type: string \"x\", expected a boolean"},  // third field is screen_windowed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto r = decode_game_settings(c.input);
        // ASSERT stops the loop at the first case that unexpectedly decodes.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(GameSettingsRecord, ArrayFormNeedsExactlyThirtyFiveValues) {
    json arr = json::array();
    for (const auto& f : game_settings_fields()) arr.push_back(full_object()[std::string(f.key)]);
    ASSERT_TRUE(decode_game_settings(arr).ok());
    // Too many values gets its own message, "expected fewer elements", unlike a short array.
    arr.push_back(0);
    auto r = decode_game_settings(arr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid length 36, expected fewer elements in array");
}

TEST(JsonTypeError, DescribesWhatWasFound) {
    struct Case {
        json value;
        std::string found;
    };
    std::vector<Case> cases = {
        {json(nullptr), "null"},
        {json(false), "boolean `false`"},
        {json(18446744073709551615ULL), "integer `18446744073709551615`"},
        {json(-7), "integer `-7`"},
        {json(0.1), "floating point `0.1`"},
        {json(1e21), "floating point `1000000000000000000000.0`"},
        {json("say \"hi\"\n\\"), "string \"say \\\"hi\\\"\\n\\\\\""},
        {json("\x01"), "string \"\\u{1}\""},
        {json("Ελλάδα"), "string \"Ελλάδα\""},
        {json::array(), "sequence"},
        {json::object(), "map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(json_type_error(c.value, "a string"), "invalid type: " + c.found + ", expected a string");
    }
}
