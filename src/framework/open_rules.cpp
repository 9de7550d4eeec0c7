/*
 * Decides which addresses may leave the application. Both rules refuse blanks, control characters
 * and backslashes, then check the scheme prefix.
 */
#include "framework/open_rules.hpp"

#include <regex>
#include <string>

namespace sorvel::fw {

bool has_unsafe_chars(std::string_view address) {
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7f || c == '\\') return true;
    return false;
}

bool shell_open_allowed(std::string_view address) {
    // Needs a word character right after the scheme and at least one more character: "tel:12"
    // passes, "tel:1" does not.
    static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    if (address.empty() || has_unsafe_chars(address)) return false;
    return std::regex_search(address.begin(), address.end(), rule);
}

bool is_external_link(std::string_view uri) {
    if (uri.empty() || has_unsafe_chars(uri)) return false;
    std::string lower;
    for (char c : uri.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    std::string_view l = lower;
    if (l.starts_with("https://") || l.starts_with("http://")) return uri.size() > (l[4] == 's' ? 8u : 7u);
    if (l.starts_with("mailto:") || l.starts_with("tel:")) return uri.size() > (l[0] == 'm' ? 7u : 4u);
    return false;
}

}  // namespace sorvel::fw
