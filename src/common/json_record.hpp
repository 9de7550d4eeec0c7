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

// The whole text as one JSON value; a key repeated inside one object, or
// anything but blanks after the value, is an error.
Result<nlohmann::json> parse_json_strict(std::string_view text);

struct RecordField {
    std::string_view key;
    std::string_view alias = {};  // a second accepted key, if any
};

// Each field's value in field order, or null when absent (missing or null);
// the pointers point into `v`.
// `v` must be an object or an array; `record` names it in errors
// ("invalid type: string \"x\", expected struct ModInfo").
Result<std::vector<const nlohmann::json*>> read_record(const nlohmann::json& v, std::span<const RecordField> fields,
                                                       std::string_view record);

// Typed fields of a record read by read_record.
Result<std::optional<std::string>> optional_text(const nlohmann::json* v);
Result<std::string> required_text(const nlohmann::json* v, std::string_view key);

// The JSON reader's words for a value of the wrong type:
// "invalid type: <found>, expected <wanted>", where found is e.g.
// `string "x"`, `integer `5``, `floating point `1.5``, `boolean `true``,
// `null`, `sequence` or `map`.
std::string json_unexpected(const nlohmann::json& v);
std::string json_type_error(const nlohmann::json& v, std::string_view expected);

}  // namespace sorvel
