// The checksum list of the unpacked game tree ("unpacked/checksums.dat").
#include "downloader/checksum_list.hpp"

#include <cstdint>
#include <cstring>

#include "common/safe_path.hpp"

namespace sorvel {
namespace {

// Decodes one UTF-8 code point at text[i]; advances i. Invalid bytes count
// as one non-blank unit each.
uint32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and
    // 11110xxx four. Any other lead byte, or a sequence cut off by the end of the text, gives
    // U+FFFD and a one-byte step.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
        ++i;
        return 0xFFFD;
    }
    uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // Each following byte adds its low six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    return cp;
}

// The Unicode White_Space property.
bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The first `max` fields of a line split at runs of white space.
std::vector<std::string_view> fields(std::string_view line, std::size_t max) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    // start is the offset of the field being read, or npos between fields; reading stops once max
    // fields are found, so the rest of the line is never decoded.
    while (i < line.size() && out.size() < max) {
        std::size_t at = i;
        bool blank = is_white_space(next_code_point(line, i));
        if (blank && start != std::string_view::npos) {
            out.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = at;
        }
    }
    // A field running to the end of the line has no blank after it and is added here: "abc  dir/f"
    // with max 2 gives "abc" and "dir/f".
    if (start != std::string_view::npos && out.size() < max) out.push_back(line.substr(start));
    return out;
}

}  // namespace

std::vector<std::string_view> checksum_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t lf = text.find('\n', i);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(i, end - i);
        // Only a \r just before a \n is removed, so a last line without \n keeps it. A final \n
        // adds no empty line: "a\nb\n" gives "a" and "b".
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        i = lf + 1;
    }
    return lines;
}

std::size_t checksum_line_count(std::string_view text) {
    std::size_t n = 0;
    // Counts lines the same way as checksum_lines without building them: "a\nb\n" and "a\nb" both
    // give 2, and empty text gives 0.
    for (const char* p = text.data(), *end = p + text.size(); p < end; ++n) {
        const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!lf) return n + 1;
        p = static_cast<const char*>(lf) + 1;
    }
    return n;
}

std::optional<ChecksumEntry> parse_checksum_line(std::string_view line) {
    auto f = fields(line, 2);
    if (f.size() < 2) return std::nullopt;
    std::string_view raw = f[1];
    while (!raw.empty() && (raw.front() == '/' || raw.front() == '\\')) raw.remove_prefix(1);
    ChecksumEntry e{std::string(f[0]), std::string(raw)};
    for (auto& c : e.path)
        if (c == '\\') c = '/';
    if (has_parent_component(e.path) || e.path.find('\0') != std::string::npos) return std::nullopt;
    return e;
}

}  // namespace sorvel
