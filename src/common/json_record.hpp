#pragma once
// Reading records (ModInfo, ModList, the update manifest, ...) from JSON that
// came from outside. The rules every record reader shares:
//  - a key outside the record is skipped with its value;
//  - a missing or null field is absent;
//  - a field given twice, also once under each of two accepted keys, rejects
//    the document (the plain DOM parser would keep the last one silently);
//  - a record may also be written as an array of its values in field order;
//  - content after the document rejects it.
// Errors use the JSON reader's words ("duplicate field `name`",
// "missing field `name`", "invalid type: ..., expected ...").
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace sorvel {

struct RecordField {
    std::string_view key;
    std::string_view alias = {};  // a second accepted key, if any
};

// The whole text as one JSON value; a key repeated inside one object, or
// anything but blanks after the value, is an error.
Result<nlohmann::json> parse_json_strict(std::string_view text);
// Same; a repeated key that is the alias of one of `names` is reported under
// that field's key ("duplicate field `name`" for `Name` given twice).
Result<nlohmann::json> parse_json_strict(std::string_view text, std::span<const RecordField> names);
// Same, keeping every object's keys in document order (for values passed on
// unchanged).
Result<nlohmann::ordered_json> parse_json_strict_ordered(std::string_view text,
                                                         std::span<const RecordField> names = {});

// How the array form of a record may be shorter than its fields.
enum class ArrayForm {
    up_to_fields,  // missing trailing values are absent
    all_fields,    // every field must be given (null for an absent one)
};

// Each field's value in field order, or null when absent (missing or null);
// the pointers point into `v`.
// `v` must be an object or an array; `record` names it in errors
// ("invalid type: string \"x\", expected struct ModInfo").
// A short array under ArrayForm::all_fields is
// "invalid length 1, expected struct ModListEntry with 2 elements".
Result<std::vector<const nlohmann::json*>> read_record(const nlohmann::json& v, std::span<const RecordField> fields,
                                                       std::string_view record,
                                                       ArrayForm form = ArrayForm::up_to_fields);
Result<std::vector<const nlohmann::ordered_json*>> read_record(const nlohmann::ordered_json& v,
                                                               std::span<const RecordField> fields,
                                                               std::string_view record,
                                                               ArrayForm form = ArrayForm::up_to_fields);

// Typed fields of a record read by read_record.
Result<std::optional<std::string>> optional_text(const nlohmann::json* v);
Result<std::string> required_text(const nlohmann::json* v, std::string_view key);

// The JSON reader's words for a value of the wrong type:
// "invalid type: <found>, expected <wanted>", where found is e.g.
// `string "x"`, `integer `5``, `floating point `1.5``, `boolean `true``,
// `null`, `sequence` or `map`.
std::string json_unexpected(const nlohmann::json& v);
std::string json_type_error(const nlohmann::json& v, std::string_view expected);
std::string json_unexpected(const nlohmann::ordered_json& v);
std::string json_type_error(const nlohmann::ordered_json& v, std::string_view expected);

}  // namespace sorvel
