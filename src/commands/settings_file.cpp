/*
 * Finds the game's UserSettings.xml under APPDATA, else inside the Wine prefix below HOME, and
 * supplies the file helpers around it: an existence check, bounded reads that must be UTF-8, and
 * atomic replacement that writes through a symlink. The text rules for setting values follow:
 * trimming of Unicode white space, strict int32 and float parsing, and float formatting without an
 * exponent. ElementPath keeps the "/"-joined path of open elements as they are pushed and popped.
 */
#include "commands/settings_file.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "commands/file_utils.hpp"
#include "common/atomic_write.hpp"
#include "common/charset.hpp"
#include "common/file_read.hpp"
#include "common/text.hpp"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

fs::path settings_below(const fs::path& roaming) {
    return roaming / "Need for Speed World" / "Settings" / "UserSettings.xml";
}

// Decodes one UTF-8 sequence at s[i]; gives its length and code point.
std::size_t decode_at(std::string_view s, std::size_t i, uint32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. Continuation
    // bytes and bytes from 0xF8 up count as one byte; for example 0xE2 >> 4 is 14, so 3.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A single byte, or a sequence cut off by the end of s, is answered as the byte value with
    // length 1; continuation bytes are not checked.
    if (n == 1 || i + n > s.size()) {
        cp = c;
        return 1;
    }
    // 0x7F >> n keeps the lead byte's payload bits. E2 80 AF gives 0x2, then 0x80, then 0x202F.
    cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

bool is_unicode_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<fs::path> user_settings_path() {
    // A set, non-empty APPDATA wins; when it is not UTF-8 the answer is an error, with no fall
    // back to HOME.
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
        if (!charset::is_valid_utf8(appdata)) return Err("Cannot determine APPDATA");
        return settings_below(appdata);
    }
    const char* home = std::getenv("HOME");
    if (!home || !charset::is_valid_utf8(home)) return Err("Cannot determine HOME");
    std::string h = home;
    // The user name is HOME's last component after trailing slashes. "/home/u/" gives "u" and the
    // path "<HOME>/.wine/drive_c/users/u/AppData/Roaming".
    std::string user = fs::path(trim_trailing_slashes(h)).filename().string();
    if (user.empty() || user == "." || user == "..") return Err("Cannot determine username");
    return settings_below(fs::path(h + "/.wine/drive_c/users/" + user + "/AppData/Roaming"));
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // An error from status, such as a denied permission, counts as absent, and so does a symlink
    // whose target is missing.
    return !ec && st.type() != fs::file_type::not_found;
}

Result<std::string> read_file_bytes(const fs::path& p) {
    // Reads the whole file with no size bound.
    return read_file_bounded(p.string(), std::numeric_limits<uint64_t>::max());
}

Result<std::string> read_text_file(const fs::path& p) {
    auto bytes = read_file_bounded(p.string(), kMaxSettingsFileBytes);
    if (!bytes) return bytes;
    if (!charset::is_valid_utf8(*bytes)) return Err("stream did not contain valid UTF-8");
    return bytes;
}

Status replace_file(const fs::path& p, std::string_view bytes) {
    std::error_code ec;
    fs::path target = p;
    // A symlinked file has its target replaced, so the link itself stays. When the target cannot
    // be resolved, the link's own path is written.
    if (fs::is_symlink(p, ec)) {
        auto resolved = fs::canonical(p, ec);
        if (!ec) target = resolved;
    }
    return write_file_atomic(target, bytes);
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        uint32_t cp;
        std::size_t n = decode_at(s, b, cp);
        if (!is_unicode_space(cp)) break;
        b += n;
    }
    std::size_t e = s.size();
    // Steps back over continuation bytes to a lead byte. When that sequence does not end exactly
    // at e, or is not a space, trimming stops.
    while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        uint32_t cp;
        std::size_t n = decode_at(s, start, cp);
        if (start + n != e || !is_unicode_space(cp)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::optional<int32_t> parse_int_value(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
        // The limit is INT32_MAX + 1 so that "-2147483648" parses, and long digit runs stop before
        // int64 overflows. "+2147483648" is then refused below.
        if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
    }
    if (neg) v = -v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
}

std::optional<float> parse_float_value(std::string_view s) {
    bool neg = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    const float inf = std::numeric_limits<float>::infinity();
    // Case-insensitive, with an optional sign; the sign of NaN is dropped.
    if (iequals(body, "inf") || iequals(body, "infinity")) return neg ? -inf : inf;
    if (iequals(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
    // digits [. digits] | . digits, then [e [sign] digits]
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    // "." and "e5" are refused, while "5." and ".5" are accepted.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    float v = 0;
    // The sign was removed first because from_chars does not accept a leading '+'.
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Too large is infinity, too small is zero.
        double d = std::strtod(std::string(body).c_str(), nullptr);
        // "1e39" gives infinity and "1e-50" gives zero; the sign is applied afterwards.
        v = std::fabs(d) >= 1.0 ? inf : 0.0f;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

std::string format_float_value(float f) {
    // The shortest digits that read back as f, then written out without an
    // exponent: 1e20 is "100000000000000000000", 0.52 is "0.52".
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    if (ec != std::errc()) return "0";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    // 0.52f prints as "5.2e-01", so exp is -1 and point is 0, giving "0." + "52". 123.5 is
    // "1.235e+02": point 3 gives "123.5".
    int exp = std::stoi(std::string(sci.substr(e + 1)));
    // The value is 0.<digits> x 10^(exp + 1).
    int point = exp + 1;
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

void ElementPath::push(const std::string& name) {
    // The length before the push is stored so that pop restores the path exactly, separator
    // included.
    sizes_.push_back(path_.size());
    if (!path_.empty()) path_ += '/';
    path_ += name;
}

void ElementPath::pop() {
    // pop with nothing pushed does nothing.
    if (sizes_.empty()) return;
    path_.resize(sizes_.back());
    sizes_.pop_back();
}

}  // namespace sorvel
