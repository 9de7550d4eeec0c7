#include "common/charset.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace sorvel::charset {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a lead byte asks of the bytes after it: how many continuation bytes
// (0: not a lead byte) and the range allowed for the first of them.
struct Lead {
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead(unsigned char b) {
    Lead l;
    if (b >= 0xC2 && b <= 0xDF) {
        l.need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        l.need = 2;
        if (b == 0xE0) l.lo = 0xA0;
        if (b == 0xED) l.hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        l.need = 3;
        if (b == 0xF0) l.lo = 0x90;
        if (b == 0xF4) l.hi = 0x8F;
    }
    return l;
}

// Position of the first byte that does not start or continue a valid UTF-8
// sequence; bytes.size() when all is valid.
std::size_t first_invalid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs eight at a time.
        while (i + 8 <= n) {
            uint64_t w;
            __builtin_memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const Lead l = lead(b);
        if (l.need == 0) return i;
        const std::size_t need = l.need;
        const unsigned char lo = l.lo, hi = l.hi;
        if (i + need >= n) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        for (std::size_t k = 2; k <= need; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        i += need + 1;
    }
    return n;
}

// Repairs from `start` on (everything before it is known to be valid), with
// the WHATWG UTF-8 decoder's error handling.
void repair_tail(std::string_view bytes, std::size_t start, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = start;
    while (i < n) {
        std::size_t ok_end = i + first_invalid(bytes.substr(i));
        out.append(bytes.data() + i, ok_end - i);
        i = ok_end;
        if (i >= n) break;
        // An invalid spot: consume the longest prefix of a valid sequence
        // (at least one byte) and replace it with one U+FFFD.
        unsigned char b = p[i];
        const Lead l = lead(b);
        const std::size_t need = l.need;
        unsigned char lo = l.lo, hi = l.hi;
        ++i;
        for (std::size_t k = 0; k < need && i < n; ++k) {
            unsigned char c = p[i];
            if (c < lo || c > hi) break;
            lo = 0x80;
            hi = 0xBF;
            ++i;
        }
        out.append(kReplacement);
    }
}

std::string lower_trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

bool is_one_of(const std::string& label, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (label == n) return true;
    return false;
}

bool is_utf8_label(const std::string& l) {
    return l.empty() ||
           is_one_of(l, {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"});
}

// Labels that browsers read as windows-1252 (a superset of ISO-8859-1 for the
// printable range; servers that declare Latin-1 mostly mean it).
bool is_windows1252_label(const std::string& l) {
    return is_one_of(l, {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                         "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                         "us-ascii", "windows-1252", "x-cp1252"});
}

std::string decode_windows1252(std::string_view bytes) {
    static constexpr std::array<uint16_t, 32> k80 = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (unsigned char b : bytes) {
        if (b < 0x80)
            out.push_back(static_cast<char>(b));
        else if (b < 0xA0)
            append_utf8(out, k80[b - 0x80]);
        else
            append_utf8(out, b);
    }
    return out;
}

// Bytes per code unit, so a malformed unit is skipped whole.
std::size_t unit_size(const std::string& l) {
    auto starts = [&](std::string_view p) { return l.rfind(p, 0) == 0; };
    if (starts("utf-16") || starts("utf16") || starts("ucs-2")) return 2;
    if (starts("utf-32") || starts("utf32") || starts("ucs-4") || starts("ucs4") || starts("csucs4") ||
        starts("wchar_t") || starts("10646-1:1993") || l == "iso-10646" || starts("iso-10646/ucs4"))
        return 4;
    return 1;
}

// Decodes through iconv into code points, a block at a time, which are
// then written as UTF-8: iconv passes some values through that are no
// characters (the UCS-4 labels take anything up to 0x7FFFFFFF), and those
// become U+FFFD here. False when iconv does not know the charset.
bool decode_iconv(std::string_view bytes, const std::string& label, std::string& out) {
    std::string name = label == "utf-16" ? "utf-16le" : label;  // the web reads a bare UTF-16 as LE
    iconv_t cd = iconv_open("UCS-4LE", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    const std::size_t unit = unit_size(label);
    constexpr uint32_t kBad = 0xFFFD;
    out.clear();
    out.reserve(bytes.size() + bytes.size() / 2);

    unsigned char units[16384];  // UCS-4LE
    std::size_t used = 0;
    auto flush = [&] {
        for (std::size_t i = 0; i + 4 <= used; i += 4) {
            const uint32_t cp = uint32_t{units[i]} | uint32_t{units[i + 1]} << 8 | uint32_t{units[i + 2]} << 16 |
                                uint32_t{units[i + 3]} << 24;
            const bool character = cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
            append_utf8(out, character ? cp : kBad);
        }
        used = 0;
    };
    // Runs iconv until the input is used up or it stops on a fault.
    auto run = [&](char** src, std::size_t* src_left) {
        for (;;) {
            char* dst = reinterpret_cast<char*>(units) + used;
            std::size_t dst_left = sizeof units - used;
            std::size_t r = iconv(cd, src, src_left, &dst, &dst_left);
            used = sizeof units - dst_left;
            if (r != static_cast<std::size_t>(-1)) return 0;
            if (errno != E2BIG) return errno;
            flush();
        }
    };
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        int e = run(&in, &in_left);
        if (e == 0) break;
        if (e == EILSEQ || e == EINVAL) {
            // Malformed (or cut off at the end): one replacement, then go on.
            flush();
            append_utf8(out, kBad);
            std::size_t skip = std::min(unit, in_left);
            in += skip;
            in_left -= skip;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        break;  // unexpected: keep what was decoded
    }
    run(nullptr, nullptr);  // flush a stateful encoding's shift sequence
    flush();
    iconv_close(cd);
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return first_invalid(bytes) == bytes.size(); }

std::string to_valid_utf8(std::string_view bytes) {
    std::size_t bad = first_invalid(bytes);
    if (bad == bytes.size()) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    out.append(bytes.data(), bad);
    repair_tail(bytes, bad, out);
    return out;
}

std::string to_valid_utf8(std::string&& bytes) {
    if (is_valid_utf8(bytes)) return std::move(bytes);
    return to_valid_utf8(std::string_view(bytes));
}

std::string decode(std::string_view bytes, std::string_view label_in) {
    // Byte-order marks decide, as browsers do.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return to_valid_utf8(bytes.substr(3));
    std::string label = lower_trim(label_in);
    std::string out;
    if (bytes.substr(0, 2) == "\xFE\xFF" && decode_iconv(bytes.substr(2), "utf-16be", out)) return out;
    if (bytes.substr(0, 2) == "\xFF\xFE" && decode_iconv(bytes.substr(2), "utf-16le", out)) return out;

    if (is_utf8_label(label)) return to_valid_utf8(bytes);
    if (is_windows1252_label(label)) return decode_windows1252(bytes);
    if (decode_iconv(bytes, label, out)) return out;
    return to_valid_utf8(bytes);
}

std::string content_type_charset(std::string_view ct) {
    auto semi = ct.find(';');
    if (semi == std::string_view::npos) return "";
    std::size_t i = semi + 1;
    const std::size_t n = ct.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < n) {
        while (i < n && (blank(ct[i]) || ct[i] == ';')) ++i;
        std::size_t name_start = i;
        while (i < n && ct[i] != '=' && ct[i] != ';') ++i;
        std::string name = lower_trim(ct.substr(name_start, i - name_start));
        if (i >= n || ct[i] == ';') continue;
        ++i;  // '='
        std::string value;
        if (i < n && ct[i] == '"') {
            ++i;
            while (i < n && ct[i] != '"') {
                if (ct[i] == '\\' && i + 1 < n) ++i;
                value.push_back(ct[i++]);
            }
            while (i < n && ct[i] != ';') ++i;
        } else {
            std::size_t v = i;
            while (i < n && ct[i] != ';') ++i;
            value = std::string(ct.substr(v, i - v));
        }
        if (name == "charset") return lower_trim(value);
    }
    return "";
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace sorvel::charset
