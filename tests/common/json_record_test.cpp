#include "common/json_record.hpp"

#include <gtest/gtest.h>

using namespace sorvel;

namespace {

constexpr RecordField kFields[] = {{"base_path", "basePath"}, {"server_id", "serverID"}, {"features"}};

struct Case {
    const char* text;
    const char* error;  // null: accepted
};

TEST(JsonRecord, StrictParseRefusesRepeatedKeysAndTrailingContent) {
    const Case cases[] = {
        {R"({"a":1,"b":2})", nullptr},
        {R"({"a":{"x":1},"b":{"x":2}})", nullptr},  // same key in two objects
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"([{"x":1,"y":{"x":1,"x":1}}])", "duplicate field `x`"},
        {R"({"a":1} x)", "parse error"},
        {R"({"a":1}  )", nullptr},
        {"", "parse error"},
        {R"({"a":)", "parse error"},
    };
    for (const auto& c : cases) {
        auto r = parse_json_strict(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.ok()) << c.text << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
        }
    }
}

TEST(JsonRecord, ObjectFormAliasesNullsAndUnknownKeys) {
    auto doc = parse_json_strict(R"({"basePath":"http://x/","extra":[1,2],"server_id":null})");
    ASSERT_TRUE(doc.ok());
    auto slots = read_record(*doc, kFields, "ModInfo");
    ASSERT_TRUE(slots.ok()) << slots.error();
    ASSERT_NE((*slots)[0], nullptr);
    EXPECT_EQ(*(*slots)[0], "http://x/");
    EXPECT_EQ((*slots)[1], nullptr);  // null is absent
    EXPECT_EQ((*slots)[2], nullptr);  // missing
}

TEST(JsonRecord, FieldUnderBothKeysRejects) {
    for (const char* text : {R"({"base_path":"a","basePath":"b"})", R"({"serverID":null,"server_id":"x"})"}) {
        const auto doc = parse_json_strict(text);
        auto slots = read_record(*doc, kFields, "ModInfo");
        ASSERT_FALSE(slots.ok()) << text;
        EXPECT_EQ(slots.error().rfind("duplicate field `", 0), 0u) << slots.error();
    }
}

TEST(JsonRecord, ArrayFormAndWrongShapes) {
    const auto doc = nlohmann::json::parse(R"(["p", null])");
    auto slots = read_record(doc, kFields, "ModInfo");
    ASSERT_TRUE(slots.ok());
    EXPECT_EQ(*(*slots)[0], "p");
    EXPECT_EQ((*slots)[1], nullptr);
    EXPECT_EQ((*slots)[2], nullptr);

    auto long_array = read_record(nlohmann::json::parse(R"([1,2,3,4])"), kFields, "ModInfo");
    ASSERT_FALSE(long_array.ok());
    EXPECT_EQ(long_array.error(), "invalid length 4, expected fewer elements in array");

    auto text = read_record(nlohmann::json("x"), kFields, "ModInfo");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "invalid type: string \"x\", expected struct ModInfo");
}

TEST(JsonRecord, TypedFields) {
    nlohmann::json n = 5;
    EXPECT_EQ(required_text(nullptr, "name").error(), "missing field `name`");
    EXPECT_EQ(required_text(&n, "name").error(), "invalid type: integer `5`, expected a string");
    EXPECT_FALSE(optional_text(nullptr)->has_value());
    nlohmann::json s = "v";
    EXPECT_EQ(**optional_text(&s), "v");
}

}  // namespace
