#pragma once
// Small text rules used across the launcher. Case is ASCII only: the
// locale never changes what matches.
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

// `s` without its trailing "/"s ("http://a//" gives "http://a", "///" gives "").
std::string trim_trailing_slashes(std::string s);

// ASCII letters compared without case; every other byte must be equal.
bool iequals(std::string_view a, std::string_view b);

std::string to_lower_ascii(std::string s);
std::string to_upper_ascii(std::string s);

// The parts with `separator` between each two.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);

// `text` with every byte that `keep` refuses written as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char));

}  // namespace sorvel
