/*
 * A pull parser over an XML document held in memory. Each next call returns one event or an error.
 * Events are text, comment, CDATA, start, empty or end tag, and declarations when asked for. End
 * tags are checked against a stack of open element names. Only the five predefined entities and
 * character references are resolved, and only when the options ask for it. An error is stored with
 * its line and column and returned again by every later call. Raw views point into the document,
 * which must outlive the reader and its events.
 */
#include "common/xml_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "common/charset.hpp"

namespace sorvel::xml {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Any byte from 0x80 up counts, so UTF-8 names are accepted byte by byte without decoding.
bool is_name_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool is_name_char(unsigned char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The code points XML allows: tab, LF, CR and the listed ranges. Other controls, the surrogates,
// and U+FFFE and U+FFFF are left out.
bool is_xml_char(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Resolves one reference whose name (between '&' and ';') is `ref`.
bool resolve_reference(std::string_view ref, std::string& out, std::string& what) {
    if (ref == "lt") return out += '<', true;
    if (ref == "gt") return out += '>', true;
    if (ref == "amp") return out += '&', true;
    if (ref == "apos") return out += '\'', true;
    if (ref == "quot") return out += '"', true;
    // A character reference is decimal, or hex after a lower-case 'x' only. "#65" and "#x41" both
    // append 'A', while "#", "#x" and "#X41" fail.
    if (!ref.empty() && ref[0] == '#') {
        std::string_view digits = ref.substr(1);
        int base = 10;
        if (!digits.empty() && digits[0] == 'x') {
            base = 16;
            digits.remove_prefix(1);
        }
        uint32_t cp = 0;
        bool ok = !digits.empty();
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else { ok = false; break; }
            cp = cp * base + d;
            // Checking after each digit keeps cp from wrapping, since the largest value reached is
            // 0x10FFFF times 16 plus 15, well inside 32 bits.
            if (cp > 0x10FFFF) { ok = false; break; }
        }
        if (!ok || !is_xml_char(cp)) {
            what = "invalid character reference '&" + std::string(ref) + ";'";
            return false;
        }
        charset::append_utf8(out, cp);
        return true;
    }
    what = "unknown entity '&" + std::string(ref) + ";'";
    return false;
}

// Resolves every reference of raw into out. On failure gives the offset of
// the bad '&' within raw and a description.
bool resolve_all(std::string_view raw, std::string& out, std::size_t& bad_at, std::string& what) {
    out.reserve(out.size() + raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        out.append(raw.substr(i, amp - i));
        // "&amp;" resolves; "&amp x;" and "a & b" fail at their '&' as unterminated.
        std::size_t semi = raw.find(';', amp + 1);
        // A reference name never holds blanks, markup or another '&'.
        std::size_t stop = raw.find_first_of(" \t\r\n&<", amp + 1);
        if (semi == std::string_view::npos || (stop != std::string_view::npos && stop < semi)) {
            bad_at = amp;
            what = "unterminated entity reference";
            return false;
        }
        if (!resolve_reference(raw.substr(amp + 1, semi - amp - 1), out, what)) {
            bad_at = amp;
            return false;
        }
        i = semi + 1;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Reader::Reader(std::string_view document, ReaderOptions options) : doc_(document), options_(options) {
    // These three bytes are skipped only at the very start; otherwise pos_ begins at 0.
    if (doc_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a UTF-8 byte-order mark
}

Result<Event> Reader::fail(ErrorKind kind, std::size_t at, const std::string& what) {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < at && i < doc_.size(); ++i) {
        if (doc_[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    error_kind_ = kind;
    error_ = "line " + std::to_string(line) + ", column " + std::to_string(col) + ": " + what;
    done_ = true;
    return Err(error_);
}

Result<Event> Reader::next() {
    // After an error every call returns the stored error again; after the end every call returns a
    // default Event.
    if (done_) {
        if (error_kind_ != ErrorKind::None) return Err(error_);
        return Event{};
    }
    for (;;) {
        if (pos_ >= doc_.size()) {
            done_ = true;
            return Event{};
        }
        if (doc_[pos_] != '<') {
            auto ev = read_text();
            if (!ev.ok()) return ev;
            // Text that trimming left empty, such as blanks between tags, gives no event.
            if (ev->kind == EventKind::Text && ev->text.empty()) continue;  // trimmed away
            return ev;
        }
        // The XML declaration and processing instructions.
        if (doc_.compare(pos_, 2, "<?") == 0) {
            std::size_t end = doc_.find("?>", pos_ + 2);
            if (end == std::string_view::npos)
                return fail(ErrorKind::Syntax, pos_, "unterminated processing instruction");
            std::size_t start = pos_;
            // pos_ moves past "?>" first, so declaration slices the whole instruction.
            pos_ = end + 2;
            if (options_.report_declarations) return declaration(start);
            continue;
        }
        if (doc_.compare(pos_, 9, "<!DOCTYPE") == 0) {
            // Skip the declaration with any internal subset and quoted literals.
            std::size_t i = pos_ + 9;
            int brackets = 0;
            char quote = 0;
            for (; i < doc_.size(); ++i) {
                char c = doc_[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++brackets;
                } else if (c == ']') {
                    --brackets;
                } else if (c == '>' && brackets <= 0) {
                    break;
                }
            }
            if (i >= doc_.size()) return fail(ErrorKind::Syntax, pos_, "unterminated document type declaration");
            std::size_t start = pos_;
            pos_ = i + 1;
            if (options_.report_declarations) return declaration(start);
            continue;
        }
        std::size_t start = pos_;
        auto ev = read_markup();
        // On success the event's raw spans from '<' through the closing '>'.
        if (ev.ok()) ev->raw = doc_.substr(start, pos_ - start);
        return ev;
    }
}

Result<Event> Reader::declaration(std::size_t start) {
    Event ev;
    ev.kind = EventKind::Declaration;
    ev.raw = doc_.substr(start, pos_ - start);
    ev.text = std::string(ev.raw);
    return ev;
}

Result<Event> Reader::read_text() {
    std::size_t start = pos_;
    std::size_t end = doc_.find('<', pos_);
    if (end == std::string_view::npos) end = doc_.size();
    pos_ = end;
    std::string_view raw = doc_.substr(start, end - start);
    std::size_t offset = start;
    if (options_.trim_text) {
        std::string_view t = trim_blanks(raw);
        // offset follows where the trimmed text starts in the document, so a bad reference is
        // reported at its own line and column.
        offset += static_cast<std::size_t>(t.data() - raw.data());
        raw = t;
    }
    Event ev;
    ev.kind = EventKind::Text;
    ev.raw = raw;
    if (!options_.resolve_references) {
        ev.text = std::string(raw);
        return ev;
    }
    std::size_t bad_at = 0;
    std::string what;
    if (!resolve_all(raw, ev.text, bad_at, what)) return fail(ErrorKind::Entity, offset + bad_at, what);
    return ev;
}

Result<Event> Reader::read_markup() {
    if (doc_.compare(pos_, 4, "<!--") == 0) {
        std::size_t end = doc_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return fail(ErrorKind::Syntax, pos_, "unterminated comment");
        Event ev;
        ev.kind = EventKind::Comment;
        // The text between the markers is taken as is, here and for CDATA: no references are
        // resolved and no trimming applies.
        ev.text = std::string(doc_.substr(pos_ + 4, end - pos_ - 4));
        pos_ = end + 3;
        return ev;
    }
    if (doc_.compare(pos_, 9, "<![CDATA[") == 0) {
        std::size_t end = doc_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return fail(ErrorKind::Syntax, pos_, "unterminated CDATA section");
        Event ev;
        ev.kind = EventKind::CData;
        ev.text = std::string(doc_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
        return ev;
    }
    if (doc_.compare(pos_, 2, "<!") == 0) return fail(ErrorKind::Syntax, pos_, "unexpected '<!'");
    if (doc_.compare(pos_, 2, "</") == 0) return read_end_tag();
    return read_tag();
}

// Nothing is consumed when the first byte cannot start a name.
bool Reader::read_name(std::string& out) {
    std::size_t start = pos_;
    if (pos_ >= doc_.size() || !is_name_start(static_cast<unsigned char>(doc_[pos_]))) return false;
    while (pos_ < doc_.size() && is_name_char(static_cast<unsigned char>(doc_[pos_]))) ++pos_;
    out.assign(doc_.substr(start, pos_ - start));
    return true;
}

void Reader::skip_blanks() {
    while (pos_ < doc_.size() && is_blank(doc_[pos_])) ++pos_;
}

Result<Event> Reader::read_end_tag() {
    std::size_t tag_at = pos_;
    pos_ += 2;
    Event ev;
    ev.kind = EventKind::End;
    if (!read_name(ev.name)) return fail(ErrorKind::Syntax, pos_, "invalid end tag name");
    skip_blanks();
    if (pos_ >= doc_.size()) return fail(ErrorKind::Syntax, tag_at, "unterminated end tag </" + ev.name + ">");
    if (doc_[pos_] != '>') return fail(ErrorKind::Syntax, pos_, "expected '>' in end tag </" + ev.name + ">");
    ++pos_;
    // An end tag must close the innermost open element, whose name is popped only on a match.
    if (open_.empty()) return fail(ErrorKind::Syntax, tag_at, "unexpected end tag </" + ev.name + ">");
    if (open_.back() != ev.name)
        return fail(ErrorKind::Syntax, tag_at,
                    "end tag </" + ev.name + "> does not match start tag <" + open_.back() + ">");
    open_.pop_back();
    return ev;
}

Result<Event> Reader::read_tag() {
    std::size_t tag_at = pos_;
    ++pos_;
    Event ev;
    // Names seen in this tag, as views into the document; a hash set once
    // there are more than a few, so a tag of any length is read in linear time.
    constexpr std::size_t kScanLimit = 8;
    std::vector<std::string_view> seen;
    std::unordered_set<std::string_view> seen_set;
    if (!read_name(ev.name)) return fail(ErrorKind::Syntax, pos_, "invalid tag name");
    for (;;) {
        std::size_t before = pos_;
        skip_blanks();
        if (pos_ >= doc_.size()) return fail(ErrorKind::Syntax, tag_at, "unterminated tag <" + ev.name + ">");
        char c = doc_[pos_];
        if (c == '>') {
            ++pos_;
            ev.kind = EventKind::Start;
            // Only a start tag is pushed; an empty-element tag leaves nothing to close.
            open_.push_back(ev.name);
            return ev;
        }
        if (c == '/') {
            if (pos_ + 1 >= doc_.size() || doc_[pos_ + 1] != '>')
                return fail(ErrorKind::Syntax, pos_, "expected '/>' in tag <" + ev.name + ">");
            pos_ += 2;
            ev.kind = EventKind::Empty;
            return ev;
        }
        // Attributes need blank space before them: in <a b="1"c="2"> nothing was skipped after the
        // first value, so c is refused.
        if (pos_ == before) return fail(ErrorKind::Syntax, pos_, "expected white space before an attribute");
        Attribute attr;
        std::size_t attr_at = pos_;
        if (!read_name(attr.name)) return fail(ErrorKind::Syntax, pos_, "invalid attribute name");
        const std::string_view name_in_doc = doc_.substr(attr_at, pos_ - attr_at);
        skip_blanks();
        if (pos_ >= doc_.size() || doc_[pos_] != '=')
            return fail(ErrorKind::Syntax, pos_, "expected '=' after attribute " + attr.name);
        ++pos_;
        skip_blanks();
        if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\''))
            return fail(ErrorKind::Syntax, pos_, "expected a quoted value for attribute " + attr.name);
        char quote = doc_[pos_++];
        // The value ends at the next quote of the same kind, so <a t='say "hi"'> keeps the double
        // quotes.
        std::size_t end = doc_.find(quote, pos_);
        if (end == std::string_view::npos)
            return fail(ErrorKind::Syntax, attr_at, "unterminated value of attribute " + attr.name);
        std::string_view raw = doc_.substr(pos_, end - pos_);
        if (std::size_t lt = raw.find('<'); lt != std::string_view::npos)
            return fail(ErrorKind::Syntax, pos_ + lt, "'<' in the value of attribute " + attr.name);
        attr.raw = raw;
        std::size_t bad_at = 0;
        std::string what;
        if (!options_.resolve_references)
            attr.value = std::string(raw);
        else if (!resolve_all(raw, attr.value, bad_at, what))
            return fail(ErrorKind::Entity, pos_ + bad_at, what);
        pos_ = end + 1;
        bool dup;
        // The first eight names are compared one by one. When the eighth arrives with no
        // duplicate, all eight move into the set, and each later name costs one insert. Names are
        // compared as written in the document.
        if (seen.size() < kScanLimit) {
            dup = std::find(seen.begin(), seen.end(), name_in_doc) != seen.end();
            seen.push_back(name_in_doc);
            if (seen.size() == kScanLimit && !dup) seen_set.insert(seen.begin(), seen.end());
        } else {
            dup = !seen_set.insert(name_in_doc).second;
        }
        if (dup) return fail(ErrorKind::Syntax, attr_at, "duplicate attribute " + attr.name);
        ev.attributes.push_back(std::move(attr));
    }
}

// Follows the same reference rules as the reader, but the error text carries no position.
Result<std::string> unescape(std::string_view text) {
    std::string out;
    std::size_t bad_at = 0;
    std::string what;
    if (!resolve_all(text, out, bad_at, what)) return Err(what);
    return out;
}

// All five special characters are replaced, so the result can stand in text or in an attribute
// quoted with either mark.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace sorvel::xml
