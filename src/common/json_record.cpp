/*
 * Parses JSON text through a SAX builder that rebuilds the library's DOM but fails on a key
 * already present in the enclosing object, then reads records out of that DOM by field key, alias
 * or array position. parse_strict drives the builder in strict mode, so text after the value is an
 * error, and turns the builder's stored message into the Result error. read_record_of maps each
 * field to a pointer into the parsed value, or null when missing or null, and rejects a field seen
 * twice across its key and alias. The message helpers word type errors from the value's kind and
 * contents, with floats and strings printed in a fixed, escaped form.
 */
#include "common/json_record.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace sorvel {

namespace {

using J = nlohmann::json;

// Builds the DOM like the library's own parser, but refuses a key that the
// enclosing object already holds.
template <class J>
class StrictBuilder : public nlohmann::json_sax<J> {
public:
    using typename nlohmann::json_sax<J>::number_integer_t;
    using typename nlohmann::json_sax<J>::number_unsigned_t;
    using typename nlohmann::json_sax<J>::number_float_t;
    using typename nlohmann::json_sax<J>::string_t;
    using typename nlohmann::json_sax<J>::binary_t;

    // Holds references only: the root value and the names span must outlive the parse.
    StrictBuilder(J& root, std::span<const RecordField> names) : root_(root), names_(names) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool b) override { return put(b); }
    bool number_integer(number_integer_t n) override { return put(n); }
    bool number_unsigned(number_unsigned_t n) override { return put(n); }
    bool number_float(number_float_t d, const string_t&) override { return put(d); }
    bool string(string_t& s) override { return put(std::move(s)); }
    bool binary(binary_t& b) override { return put(J::binary(std::move(b))); }

    bool start_object(std::size_t) override {
        // The new container is placed into its parent, or becomes the root, before being pushed,
        // so the values that follow land inside it.
        J* obj = place(J::object());
        stack_.push_back(obj);
        return true;
    }
    bool key(string_t& k) override {
        J* obj = stack_.back();
        // The object built so far is checked, so the second occurrence of a key fails; returning
        // false makes sax_parse stop and report failure.
        if (obj->contains(k)) {
            error_ = "duplicate field `" + field_name(k) + "`";
            return false;
        }
        // Held until the value arrives; place consumes it when the parent is an object.
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        J* arr = place(J::array());
        stack_.push_back(arr);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error_ = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." -> from "parse error"
        if (auto at = error_.find("] "); at != std::string::npos) error_.erase(0, at + 2);
        // Returning false ends the parse; parse_strict then reports this trimmed message.
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // A repeated alias is reported under its field's key.
    std::string field_name(const std::string& k) const {
        // With names holding key "name" and alias "Name", a repeated "Name" is reported as `name`;
        // any other key is reported as written.
        for (const auto& f : names_)
            if (!f.alias.empty() && k == f.alias) return std::string(f.key);
        return k;
    }
    template <class V>
    bool put(V&& v) {
        place(J(std::forward<V>(v)));
        return true;
    }
    // Returns the placed value's address so start_object and start_array can push it. The pointers
    // on stack_ stay valid because only the innermost open container grows, and its ancestors are
    // not changed while it is open.
    J* place(J v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        J* parent = stack_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        // key() has already refused repeats, so this insert never meets an existing key.
        auto [it, _] = parent->emplace(std::move(pending_key_), std::move(v));
        return &*it;
    }

    J& root_;
    std::span<const RecordField> names_;
    std::vector<J*> stack_;
    std::string pending_key_;
    std::string error_;
};

std::string float_display(double d) {
    char buf[400];
    // Fixed format prints plain digits with no exponent; 400 bytes hold even the longest
    // shortest-form fixed double, over 320 digits for the smallest denormal. If to_chars still
    // fails, std::to_string is used.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s = ec == std::errc() ? std::string(buf, end) : std::to_string(d);
    // A whole number such as 1.0 prints as "1", so ".0" is added to read "1.0"; infinity and NaN
    // are left as printed.
    if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string debug_quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 15];
                    out += "}";
                } else {
                    // Bytes of 0x80 and above pass through unchanged, so multi-byte UTF-8 stays
                    // intact.
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

template <class Doc>
Result<Doc> parse_strict(std::string_view text, std::span<const RecordField> names) {
    Doc root;
    StrictBuilder<Doc> builder(root, names);
    // strict = true: trailing content is a parse error.
    bool ok = Doc::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    // Falls back to a generic message when the parse failed without the builder recording one.
    if (!ok) return Err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return root;
}

template <class Doc>
Result<std::vector<const Doc*>> read_record_of(const Doc& v, std::span<const RecordField> fields,
                                               std::string_view record, ArrayForm form) {
    // One slot per field, in field order; a missing or null field keeps its null.
    std::vector<const Doc*> slots(fields.size(), nullptr);
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const auto& f = fields[i];
                // A key matches a field by its key or, when the alias is not empty, by its alias.
                if (it.key() != f.key && (f.alias.empty() || it.key() != f.alias)) continue;
                // seen is kept per field, so its key and its alias together count as two
                // occurrences, e.g. {"name":1,"Name":2} fails.
                if (seen[i]) return Err("duplicate field `" + std::string(f.key) + "`");
                seen[i] = true;
                // A null value still marks the field seen, so a later repeat is refused, but its
                // slot stays null.
                if (!it.value().is_null()) slots[i] = &it.value();
                // Stops at the first matching field; a key that matches no field is skipped.
                break;
            }
        }
        return slots;
    }
    if (v.is_array()) {
        // A longer array is always refused; a shorter one passes only under up_to_fields, leaving
        // the trailing slots null.
        if (v.size() > fields.size())
            return Err("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
        if (form == ArrayForm::all_fields && v.size() < fields.size())
            return Err("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(record) +
                       " with " + std::to_string(fields.size()) + " elements");
        for (std::size_t i = 0; i < v.size(); ++i)
            if (!v[i].is_null()) slots[i] = &v[i];
        return slots;
    }
    return Err(json_type_error(v, "struct " + std::string(record)));
}

template <class Doc>
std::string unexpected_of(const Doc& v) {
    switch (v.type()) {
        case Doc::value_t::null: return "null";
        // Scalars are named with their value, containers only by kind, e.g. an integer 5 gives
        // "integer `5`".
        case Doc::value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
        case Doc::value_t::number_integer: return "integer `" + std::to_string(v.template get<int64_t>()) + "`";
        case Doc::value_t::number_unsigned: return "integer `" + std::to_string(v.template get<uint64_t>()) + "`";
        case Doc::value_t::number_float: return "floating point `" + float_display(v.template get<double>()) + "`";
        case Doc::value_t::string: return "string " + debug_quoted(v.template get_ref<const std::string&>());
        case Doc::value_t::array: return "sequence";
        case Doc::value_t::object: return "map";
        case Doc::value_t::binary: return "byte array";
        // Any kind not listed above, such as discarded, is named "unit value".
        default: return "unit value";
    }
}

}  // namespace

// With no names, a repeated key is reported exactly as written.
Result<J> parse_json_strict(std::string_view text) { return parse_strict<J>(text, {}); }

Result<J> parse_json_strict(std::string_view text, std::span<const RecordField> names) {
    return parse_strict<J>(text, names);
}

Result<nlohmann::ordered_json> parse_json_strict_ordered(std::string_view text, std::span<const RecordField> names) {
    return parse_strict<nlohmann::ordered_json>(text, names);
}

Result<std::vector<const J*>> read_record(const J& v, std::span<const RecordField> fields, std::string_view record,
                                          ArrayForm form) {
    return read_record_of(v, fields, record, form);
}

Result<std::vector<const nlohmann::ordered_json*>> read_record(const nlohmann::ordered_json& v,
                                                               std::span<const RecordField> fields,
                                                               std::string_view record, ArrayForm form) {
    return read_record_of(v, fields, record, form);
}

Result<std::optional<std::string>> optional_text(const J* v) {
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return Err(json_type_error(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::string> required_text(const J* v, std::string_view key) {
    // read_record gives a null pointer for both a missing and a null field, so both end as
    // "missing field".
    if (!v) return Err("missing field `" + std::string(key) + "`");
    if (!v->is_string()) return Err(json_type_error(*v, "a string"));
    return v->get<std::string>();
}

std::string json_unexpected(const J& v) { return unexpected_of(v); }

std::string json_unexpected(const nlohmann::ordered_json& v) { return unexpected_of(v); }

std::string json_type_error(const J& v, std::string_view expected) {
    return "invalid type: " + json_unexpected(v) + ", expected " + std::string(expected);
}

std::string json_type_error(const nlohmann::ordered_json& v, std::string_view expected) {
    return "invalid type: " + json_unexpected(v) + ", expected " + std::string(expected);
}

}  // namespace sorvel
