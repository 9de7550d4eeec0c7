/*
 * Reads a package index with an XML event reader, keeping three pieces of state: the name of the
 * element last opened, whether the reader is inside `header`, and at most one open `fileinfo`
 * entry. Text events go to header/firstcab or to the open entry's field, and a `fileinfo` end
 * appends that entry. The number parsers accept only optional "+" and decimal digits, with an
 * exact overflow check.
 */
#include "downloader/package_index.hpp"

#include <limits>

#include "common/xml_reader.hpp"

namespace sorvel {

// Example: "+42" gives 42, while "", "+", "4 2" and "-1" give nothing.
std::optional<uint64_t> parse_index_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // v * 10 + d must not pass max. For "18446744073709551616", v is 1844674407370955161 when
        // the last digit 6 arrives, and (max - 6) / 10 is 1844674407370955160, so it is rejected;
        // a final 5 passes and yields max.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Reads as u64 first, then refuses anything above 4294967295.
std::optional<uint32_t> parse_index_u32(std::string_view text) {
    auto v = parse_index_u64(text);
    if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

namespace {

// Unknown element names are ignored. Numeric fields that do not parse are stored as 0.
void apply_field(IndexFileEntry& e, const std::string& element, std::string&& text) {
    if (element == "path") {
        e.path = std::move(text);
    } else if (element == "file") {
        e.file = std::move(text);
    } else if (element == "hash") {
        e.hash = std::move(text);
    } else if (element == "length") {
        e.length = parse_index_u64(text).value_or(0);
    } else if (element == "offset") {
        e.offset = parse_index_u64(text).value_or(0);
    } else if (element == "section") {
        e.section = parse_index_u32(text).value_or(0);
    } else if (element == "compressed") {
        e.compressed = parse_index_u64(text).value_or(0);
    }
}

}  // namespace

Result<PackageIndex> parse_index_xml(std::string_view document) {
    return parse_index_xml(document, std::numeric_limits<std::size_t>::max());
}

Result<PackageIndex> parse_index_xml(std::string_view document, std::size_t max_entries) {
    xml::Reader reader(document);
    PackageIndex index;
    std::string current;
    bool in_header = false;
    std::optional<IndexFileEntry> open;

    for (;;) {
        auto ev = reader.next();
        if (!ev.ok()) {
            // Entity failures keep the reader's own text; all other failures get the "XML parse
            // error: " prefix.
            if (reader.error_kind() == xml::ErrorKind::Entity) return Err(ev.error());
            return Err("XML parse error: " + ev.error());
        }
        switch (ev->kind) {
            case xml::EventKind::Start:
                current = ev->name;
                if (current == "header") in_header = true;
                // A second fileinfo start while one is open replaces it, dropping the first.
                if (current == "fileinfo") open.emplace();  // an unclosed one is dropped
                break;
            case xml::EventKind::End:
                // Clearing here keeps text that follows a child's end tag out of that child's
                // field.
                current.clear();
                if (ev->name == "header") in_header = false;
                if (ev->name == "fileinfo") {
                    if (open) {
                        // Checked before the push, so exactly max_entries entries are accepted.
                        // With max 2, the third closing fileinfo fails.
                        if (index.files.size() >= max_entries)
                            return Err("more than " + std::to_string(max_entries) + " files listed", ErrorKind::over_limit);
                        index.files.push_back(std::move(*open));
                    }
                    open.reset();
                }
                break;
            case xml::EventKind::Text:
                if (in_header) {
                    // firstcab counts only inside header; text that does not parse falls back to
                    // the default section size.
                    if (current == "firstcab") index.section_size = parse_index_u64(ev->text).value_or(kDefaultSectionSize);
                } else if (open) {
                    apply_field(*open, current, std::move(ev->text));
                }
                break;
            case xml::EventKind::Eof:
                // An entry still open at the end of the document is not added.
                return index;
            default:
                break;  // self-closing elements, CDATA, comments
        }
    }
}

}  // namespace sorvel
