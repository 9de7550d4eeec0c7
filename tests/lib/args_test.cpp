/*
 * Tests decode_args, which checks a JSON object against an ordered list of key specs and returns
 * an Args reader with a typed getter per kind. The cases cover every kind, exact key matching, the
 * error text for the first failing key, the object and array forms of game settings, and the
 * logic_error thrown when a declared key is read as the wrong kind or an undeclared key is read.
 */
#include "lib/args.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace sorvel;
using nlohmann::json;

TEST(DecodeArgs, GivesTypedValuesInTheirKinds) {
    const ArgSpec specs[] = {{"name", ArgKind::text},           {"missing", ArgKind::optional_text},
                             {"nulled", ArgKind::optional_text}, {"empty", ArgKind::optional_text},
                             {"flag", ArgKind::boolean},         {"files", ArgKind::text_list}};
    // "missing" is absent and "nulled" is null, and both read as nullopt. "extra" is not declared
    // and is ignored without error.
    json args = {{"name", "nfsw"}, {"nulled", nullptr}, {"empty", ""}, {"flag", true},
                 {"files", json::array({"a/b.dll", ""})}, {"extra", 5}};
    auto r = decode_args("cmd", specs, args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->text("name"), "nfsw");
    EXPECT_EQ(r->optional_text("missing"), std::nullopt);
    EXPECT_EQ(r->optional_text("nulled"), std::nullopt);
    EXPECT_EQ(r->optional_text("empty"), std::optional<std::string>(""));  // present, though empty
    EXPECT_TRUE(r->boolean("flag"));
    EXPECT_EQ(r->texts("files"), (std::vector<std::string>{"a/b.dll", ""}));
}

TEST(DecodeArgs, KeysAreMatchedExactly) {
    const ArgSpec specs[] = {{"gamePath", ArgKind::text}};
    // Neither the lower-case nor the capitalised spelling satisfies gamePath, so the key is
    // reported missing rather than mistyped.
    auto r = decode_args("cmd", specs, {{"gamepath", "/g"}, {"GamePath", "/g"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid args `gamePath` for command `cmd`: command cmd missing required key gamePath");
}

TEST(DecodeArgs, StopsAtTheFirstFailingKeyInOrder) {
    const ArgSpec specs[] = {{"a", ArgKind::boolean}, {"b", ArgKind::text}, {"c", ArgKind::text}};
    // a passes and b fails on its type, so the missing c is never reached or reported.
    auto r = decode_args("cmd", specs, {{"a", true}, {"b", 1}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid args `b` for command `cmd`: invalid type: integer `1`, expected a string");
}

TEST(DecodeArgs, GameSettingsFromObjectOrArray) {
    const ArgSpec specs[] = {{"settings", ArgKind::game_settings}};
    GameSettings custom;
    custom.screen_width = 1920;
    custom.rain = true;
    custom.master_volume = 0.25f;
    json as_object = json::parse(encode_game_settings(custom).dump());
    json as_array = json::array();
    // Builds the array form from the object's values in the order game_settings_fields lists them;
    // both forms must decode to the same settings.
    for (const auto& f : game_settings_fields()) as_array.push_back(as_object[std::string(f.key)]);

    for (const json& form : {as_object, as_array}) {
        auto r = decode_args("set_game_settings", specs, {{"settings", form}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->game_settings("settings"), custom);
    }
}

TEST(Args, ReadingAnUndeclaredKeyOrAnotherKindThrows) {
    const ArgSpec specs[] = {{"a", ArgKind::text}};
    auto r = decode_args("cmd", specs, {{"a", "x"}});
    ASSERT_TRUE(r.ok());
    // A declared text key read as boolean throws, as does reading the undeclared b.
    EXPECT_THROW((void)r->boolean("a"), std::logic_error);
    EXPECT_THROW((void)r->text("b"), std::logic_error);
}
