#pragma once
// Which addresses the page may hand to the desktop's default handlers.
#include <string_view>

namespace sorvel::fw {

// True when the text holds a control character, a blank or a backslash;
// such an address is never handed on.
bool has_unsafe_chars(std::string_view address);

// The shell's open rule: mailto:<word>..., tel:<word>..., http(s)://<word>...
bool shell_open_allowed(std::string_view address);

// Links and new windows that may leave the page for the default handler:
// http:, https:, mailto: and tel: addresses.
bool is_external_link(std::string_view uri);

}  // namespace sorvel::fw
