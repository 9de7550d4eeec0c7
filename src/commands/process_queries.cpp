#include "commands/process_queries.hpp"

#include <locale.h>
#include <wctype.h>

#include "common/charset.hpp"
#include "common/process.hpp"
#include "commands/sysinfo_source.hpp"

namespace sorvel {

namespace {

// Callers pass valid UTF-8 only.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length and its own payload bits, and each continuation
        // byte adds six more bits. "é" is C3 A9: 0x03 << 6 | 0x29 = 0xE9.
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

// The C library's Unicode tables through its built-in UTF-8 locale.
locale_t unicode_locale() {
    // Created once and kept for the life of the process. A null locale means none is available,
    // and callers then use fallback_lower.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

// Used only when the C library has no UTF-8 locale: Latin, Greek, Cyrillic.
char32_t fallback_lower(char32_t c) {
    // In the paired blocks, upper- and lower-case letters alternate. pair_even maps 0x100 to 0x101
    // and leaves 0x101 alone; pair_odd does the same, shifted by one.
    auto pair_even = [](char32_t c) { return c % 2 == 0 ? c + 1 : c; };
    auto pair_odd = [](char32_t c) { return c % 2 == 1 ? c + 1 : c; };
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return pair_even(c);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return pair_odd(c);
    if (c == 0x178) return 0xFF;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    // 0x400 becomes 0x450 (+80), while 0x410 becomes 0x430 (+32).
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) return pair_even(c);
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return pair_odd(c);
    return c;
}

char32_t simple_lower(char32_t c) {
    if (locale_t loc = unicode_locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    return fallback_lower(c);
}

bool is_cased(char32_t c) {
    // A character counts as cased when either case mapping changes it. Without a locale, the
    // lower-case ranges are listed by hand, because fallback_lower only maps upper case.
    if (locale_t loc = unicode_locale())
        return towlower_l(static_cast<wint_t>(c), loc) != static_cast<wint_t>(c) ||
               towupper_l(static_cast<wint_t>(c), loc) != static_cast<wint_t>(c);
    return fallback_lower(c) != c || (c >= 'a' && c <= 'z') || (c >= 0xDF && c <= 0x24F) ||
           (c >= 0x3AC && c <= 0x3CE) || (c >= 0x430 && c <= 0x52F);
}

// The usual case-ignorable marks between letters: combining accents,
// apostrophes, middle dots, soft hyphen.
bool is_case_ignorable(char32_t c) {
    return (c >= 0x300 && c <= 0x36F) || c == '\'' || c == '.' || c == ':' || c == 0x2019 || c == 0xAD ||
           c == 0xB7;
}

// The final form applies when a cased letter comes before the sigma and no cased letter follows
// it, with case-ignorable marks skipped in both directions. In "ΟΔΟΣ" the sigma becomes ς; in
// "ΣΑ", with nothing before it, it becomes σ.
bool final_sigma(const std::vector<char32_t>& cps, size_t i) {
    size_t j = i;
    bool before = false;
    while (j > 0) {
        char32_t c = cps[--j];
        if (is_case_ignorable(c)) continue;
        before = is_cased(c);
        break;
    }
    if (!before) return false;
    for (size_t k = i + 1; k < cps.size(); ++k) {
        if (is_case_ignorable(cps[k])) continue;
        return !is_cased(cps[k]);
    }
    return true;
}

}  // namespace

std::optional<std::string> utf8_to_lower(std::string_view text) {
    // Invalid UTF-8 yields nullopt, and decode relies on this check having passed.
    if (!charset::is_valid_utf8(text)) return std::nullopt;
    std::vector<char32_t> cps = decode(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        if (c == 0x130) {  // İ: i followed by a combining dot above
            charset::append_utf8(out, 'i');
            charset::append_utf8(out, 0x307);
        } else if (c == 0x3A3) {
            charset::append_utf8(out, final_sigma(cps, i) ? 0x3C2 : 0x3C3);
        } else {
            charset::append_utf8(out, simple_lower(c));
        }
    }
    return out;
}

bool any_process_named(const std::vector<std::string>& names, std::string_view wanted) {
    // Both sides are lowered the same way and then compared exactly; an empty list never matches.
    std::string target = utf8_to_lower(wanted).value_or("");
    for (const auto& n : names) {
        if (utf8_to_lower(n).value_or("") == target) return true;
    }
    return false;
}

bool check_process_running(std::string_view process_name) {
    // The true argument asks the snapshot for its process list.
    return any_process_named(sysinfo::take_snapshot(true).process_names, process_name);
}

Result<std::string> get_wine_version() {
    auto out = proc::run("wine", {"--version"});
    // Failing to start and exiting with a non-zero status give different messages.
    if (!out) return Err("Wine not installed");
    if (!out->status.success()) return Err("Wine command failed");
    std::string text = out->stdout_text();
    constexpr std::string_view kBlanks = " \t\r\n\f\v";
    auto b = text.find_first_not_of(kBlanks);
    // Output made only of blanks gives an empty version, not an error.
    if (b == std::string::npos) return std::string();
    auto e = text.find_last_not_of(kBlanks);
    return text.substr(b, e - b + 1);
}

}  // namespace sorvel
