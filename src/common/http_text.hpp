#pragma once
// Text rules of HTTP/1.1 messages, shared by the HTTP clients and the game proxy.
#include <string_view>

#include "common/text.hpp"

namespace sorvel::http {

// Header names are compared without case.
using sorvel::iequals;
// A method or header name: one or more token characters.
bool is_token(std::string_view s);
// A header value that cannot end its line early: no CR, LF or NUL.
bool is_field_value(std::string_view s);

}  // namespace sorvel::http
