/*
 * Checks glob patterns once in compile, then matches them in a single left-to-right scan that
 * backtracks to the last star. compile only checks that each character class is closed and skips
 * past it, so matches can rely on class_length finding the closing bracket.
 */
#include "framework/glob.hpp"

namespace sorvel::fw {
namespace {

// Length of the class starting at `p` (which points at '['), or 0 when it is
// not closed.
std::size_t class_length(std::string_view p, std::size_t at) {
    std::size_t i = at + 1;
    if (i < p.size() && p[i] == '!') ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a leading ']' is literal
    while (i < p.size() && p[i] != ']') ++i;
    // For example, "[!a]x" at 0 gives 4.
    return i < p.size() ? i - at + 1 : 0;
}

// Compares bytes as unsigned, so "[a-c]" matches 'b'. A '-' with nothing between it and the
// closing bracket is literal: "[a-]" matches 'a' or '-'.
bool class_matches(std::string_view cls, char c) {
    // cls is "[...]" including both brackets
    std::size_t i = 1;
    bool negate = false;
    if (cls[i] == '!') {
        negate = true;
        ++i;
    }
    bool hit = false;
    const std::size_t end = cls.size() - 1;
    bool first = true;
    while (i < end) {
        char lo = cls[i];
        if (lo == ']' && !first) break;
        first = false;
        if (i + 2 < end && cls[i + 1] == '-') {
            char hi = cls[i + 2];
            if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
                static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
                hit = true;
            i += 3;
        } else {
            if (c == lo) hit = true;
            ++i;
        }
    }
    return hit != negate;
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '[') continue;
        std::size_t len = class_length(pattern, i);
        if (len == 0) return Err("invalid glob pattern `" + std::string(pattern) + "`: unclosed character class");
        if (len == 2 || (len == 3 && pattern[i + 1] == '!'))
            return Err("invalid glob pattern `" + std::string(pattern) + "`: empty character class");
        // Jumps to the class's closing bracket so that brackets inside it are not checked again.
        i += len - 1;
    }
    return Glob(std::string(pattern));
}

// star_p is the pattern position just after the latest star, and star_s is the text position that
// star started at. On a mismatch the star takes one more character and matching resumes from
// there. For "a*c" against "abbc", 'c' fails at 'b' twice, then matches the last 'c'.
bool Glob::matches(std::string_view s) const {
    std::string_view p = pattern_;
    std::size_t pi = 0, si = 0;
    std::size_t star_p = std::string_view::npos, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            while (pi < p.size() && p[pi] == '*') ++pi;
            star_p = pi;
            star_s = si;
            continue;
        }
        if (pi < p.size()) {
            std::size_t step = 1;
            bool ok;
            if (p[pi] == '?') {
                ok = true;
            } else if (p[pi] == '[') {
                step = class_length(p, pi);
                ok = class_matches(p.substr(pi, step), s[si]);
            } else {
                ok = p[pi] == s[si];
            }
            if (ok) {
                pi += step;
                ++si;
                continue;
            }
        }
        if (star_p == std::string_view::npos) return false;
        pi = star_p;
        si = ++star_s;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

}  // namespace sorvel::fw
