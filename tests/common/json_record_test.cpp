/*
 * Tests the strict JSON reader and the record mapper that sits on top of it. parse_json_strict and
 * parse_json_strict_ordered turn text into nlohmann::json and refuse the same key twice in one
 * object or any content after the value. read_record then maps either an object or a positional
 * array onto a fixed RecordField list, returning one pointer per field, where null means absent.
 * required_text and optional_text check the type of a single slot. Errors are compared as exact
 * strings, so changing their wording breaks these tests.
 */
#include "common/json_record.hpp"

#include <gtest/gtest.h>

using namespace sorvel;

namespace {

// The position of each entry is its slot index in read_record's result: base_path is 0, server_id
// is 1 and features is 2. The second name is an accepted alias, and features has none.
constexpr RecordField kFields[] = {{"base_path", "basePath"}, {"server_id", "serverID"}, {"features"}};

struct Case {
    const char* text;
    const char* error;  // null: accepted
};

// Duplicates count only inside one object, at any depth, including objects nested in arrays.
// Trailing whitespace passes but trailing text does not. Expected errors are matched as
// substrings.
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
            // ASSERT stops the case before r.error() would be read on a result that succeeded.
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
        }
    }
}

TEST(JsonRecord, ObjectFormAliasesNullsAndUnknownKeys) {
    // The alias basePath fills slot 0, the unknown key extra is ignored, and an explicit null
    // under server_id leaves slot 1 empty, as a missing key would.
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
    // Both spellings of one field clash even when one of them is null. rfind at 0 checks only the
    // prefix of the message.
    for (const char* text : {R"({"base_path":"a","basePath":"b"})", R"({"serverID":null,"server_id":"x"})"}) {
        const auto doc = parse_json_strict(text);
        // The strict parse accepts these texts because the keys differ as strings, so the clash
        // surfaces only in read_record.
        auto slots = read_record(*doc, kFields, "ModInfo");
        ASSERT_FALSE(slots.ok()) << text;
        EXPECT_EQ(slots.error().rfind("duplicate field `", 0), 0u) << slots.error();
    }
}

TEST(JsonRecord, ArrayFormAndWrongShapes) {
    // Array elements map by position: "p" goes to slot 0, null to an empty slot 1, and the absent
    // third element to an empty slot 2.
    const auto doc = nlohmann::json::parse(R"(["p", null])");
    auto slots = read_record(doc, kFields, "ModInfo");
    ASSERT_TRUE(slots.ok());
    EXPECT_EQ(*(*slots)[0], "p");
    EXPECT_EQ((*slots)[1], nullptr);
    EXPECT_EQ((*slots)[2], nullptr);

    auto long_array = read_record(nlohmann::json::parse(R"([1,2,3,4])"), kFields, "ModInfo");
    ASSERT_FALSE(long_array.ok());
    EXPECT_EQ(long_array.error(), "invalid length 4, expected fewer elements in array");

    // A value that is neither an object nor an array fails, and the message names the record type
    // passed in.
    auto text = read_record(nlohmann::json("x"), kFields, "ModInfo");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "invalid type: string \"x\", expected struct ModInfo");
}

TEST(JsonRecord, TypedFields) {
    nlohmann::json n = 5;
    // A null pointer stands for a missing field. required_text fails on it, while optional_text
    // returns an empty optional.
    EXPECT_EQ(required_text(nullptr, "name").error(), "missing field `name`");
    EXPECT_EQ(required_text(&n, "name").error(), "invalid type: integer `5`, expected a string");
    EXPECT_FALSE(optional_text(nullptr)->has_value());
    nlohmann::json s = "v";
    EXPECT_EQ(**optional_text(&s), "v");
}

TEST(JsonRecord, RepeatedAliasIsNamedByItsFieldAndShortArraysCanBeRefused) {
    constexpr RecordField entry[] = {{"name", "Name"}, {"checksum", "Checksum"}};
    // Given the field list, a repeated alias is reported under the field's own name, while keys
    // outside the list keep their written form.
    auto twice = parse_json_strict(R"({"entries":[{"Name":"a","Name":"b"}]})", entry);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "duplicate field `name`");
    auto other = parse_json_strict(R"({"x":1,"x":2})", entry);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "duplicate field `x`");

    const auto one = nlohmann::json::parse(R"(["a"])");
    EXPECT_TRUE(read_record(one, entry, "ModListEntry").ok());
    // ArrayForm::all_fields demands one element per field, and a null element still counts as
    // present.
    auto short_array = read_record(one, entry, "ModListEntry", ArrayForm::all_fields);
    ASSERT_FALSE(short_array.ok());
    EXPECT_EQ(short_array.error(), "invalid length 1, expected struct ModListEntry with 2 elements");
    EXPECT_TRUE(read_record(nlohmann::json::parse(R"(["a",null])"), entry, "ModListEntry", ArrayForm::all_fields).ok());
}

TEST(JsonRecord, OrderedParseKeepsKeysInDocumentOrder) {
    // A plain nlohmann::json object sorts its keys, which would put basePath before features. The
    // ordered parse keeps z before a and features first.
    auto doc = parse_json_strict_ordered(R"({"features":[{"z":1,"a":2},3,"t"],"basePath":"p"})", kFields);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->dump(), R"({"features":[{"z":1,"a":2},3,"t"],"basePath":"p"})");
    // all_fields does not affect the object form, which still resolves basePath by its alias.
    auto slots = read_record(*doc, kFields, "ModInfo", ArrayForm::all_fields);
    ASSERT_TRUE(slots.ok());
    EXPECT_EQ((*slots)[0]->get<std::string>(), "p");
    EXPECT_EQ((*slots)[2]->dump(), R"([{"z":1,"a":2},3,"t"])");
    EXPECT_FALSE(parse_json_strict_ordered(R"({"a":[{"b":1,"b":1}]})").ok());
    EXPECT_FALSE(parse_json_strict_ordered(R"({} [])").ok());
}

}  // namespace
