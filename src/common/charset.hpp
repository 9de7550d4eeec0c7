#pragma once
// Text decoding to UTF-8: by a declared charset, and repair of byte strings
// that should be UTF-8. Malformed input never fails; each maximal invalid
// subpart becomes one U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvel::charset {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// Same, without a copy when the bytes are already valid.
std::string to_valid_utf8(std::string&& bytes);

// Decodes bytes in the named charset (a label such as "utf-8", "ISO-8859-1",
// "windows-1251"; case and surrounding blanks ignored). An empty or unknown
// label decodes as UTF-8. A leading byte-order mark wins over the label and is
// dropped.
std::string decode(std::string_view bytes, std::string_view label);

// The charset parameter of a Content-Type value, lower case; "" when none.
std::string content_type_charset(std::string_view content_type);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

}  // namespace sorvel::charset
