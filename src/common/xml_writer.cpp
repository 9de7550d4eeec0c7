/*
 * Appends XML to one in-memory string: tags built from a name and attribute pairs, text and
 * attribute values passed through escape(), and raw bytes copied unchanged.
 */
#include "common/xml_writer.hpp"

#include "common/xml_reader.hpp"

namespace sorvel::xml {

void Writer::start_tag(std::string_view name, const Attributes& attributes, bool empty) {
    out_ += '<';
    out_ += name;
    for (const auto& [key, value] : attributes) {
        out_ += ' ';
        out_ += key;
        out_ += "=\"";
        out_ += escape(value);
        out_ += '"';
    }
    // The same code writes both start tags and self-closing elements.
    out_ += empty ? "/>" : ">";
}

void Writer::end_tag(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
}

void Writer::text(std::string_view text) { out_ += escape(text); }

void Writer::raw(std::string_view bytes) { out_ += bytes; }

}  // namespace sorvel::xml
