#pragma once
// Text rules of HTTP/1.1 messages, shared by the HTTP clients and the game proxy.
#include <string_view>

namespace sorvel::http {

// ASCII letters compared without case, as header names are.
bool iequals(std::string_view a, std::string_view b);
// A method or header name: one or more token characters.
bool is_token(std::string_view s);
// A header value that cannot end its line early: no CR, LF or NUL.
bool is_field_value(std::string_view s);

}  // namespace sorvel::http
