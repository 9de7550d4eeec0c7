/*
 * ASCII-only case helpers, trailing-slash trimming, joining with a separator and percent-encoding
 * of byte strings.
 */
#include "common/text.hpp"

#include <algorithm>

namespace sorvel {

namespace {

// Only A–Z and a–z change, so bytes of multi-byte UTF-8 sequences pass through untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string trim_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string to_lower_ascii(std::string s) {
    for (auto& c : s) c = lower(c);
    return s;
}

std::string to_upper_ascii(std::string s) {
    for (auto& c : s) c = upper(c);
    return s;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes before every part but the first, so no parts give "" and a single
        // part is returned alone.
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string percent_encode(std::string_view text, bool (*keep)(unsigned char)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble first, then low: a space (0x20) becomes "%20", and byte 0xE9 becomes
            // "%E9".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace sorvel
