/*
 * Checks two HTTP/1.1 text rules: a token is non-empty visible ASCII without separators, and a
 * header value holds no CR, LF or NUL.
 */
#include "common/http_text.hpp"

#include <algorithm>

namespace sorvel::http {

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F) return false;
        if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

bool is_field_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace sorvel::http
