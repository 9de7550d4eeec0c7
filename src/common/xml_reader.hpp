#pragma once
// A small strict streaming XML reader over a document held in memory.
//
// It yields start tags (with attributes), end tags, self-closing elements,
// text, CDATA sections and comments. The XML declaration, processing
// instructions and the document-type declaration are skipped. Text and
// attribute values come with the five predefined entities and character
// references resolved. Every end tag must match the start tag it closes.
// A document may end while elements are still open: callers that care can
// look at depth().
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace sorvel::xml {

struct Attribute {
    std::string name;
    std::string value;      // entities resolved (as stored when not resolving)
    std::string_view raw;   // the value as stored, between its quotes
};

enum class EventKind {
    Start,    // <name ...>
    End,      // </name>
    Empty,    // <name ... />
    Text,     // characters between two pieces of markup (never empty)
    CData,    // <![CDATA[...]]>, text as written
    Comment,  // <!--...-->, text as written
    Eof,      // end of the document
    // <?...?> and <!DOCTYPE ...>, text as written; only with
    // ReaderOptions::report_declarations.
    Declaration,
};

struct Event {
    EventKind kind = EventKind::Eof;
    std::string name;  // Start, End, Empty
    std::string text;  // Text, CData, Comment
    std::vector<Attribute> attributes;  // Start, Empty
    std::string_view raw;  // the event's bytes exactly as in the document
};

enum class ErrorKind {
    None,
    Syntax,  // bad markup, mismatched end tag
    Entity,  // an entity or character reference that cannot be resolved
};

struct ReaderOptions {
    bool trim_text = false;  // drop white space around texts (and all-blank texts)
    // false: texts and attribute values come as stored, references
    // unresolved, and a bad reference is no error (callers unescape).
    bool resolve_references = true;
    bool report_declarations = false;  // yield Declaration events
};

class Reader {
public:
    explicit Reader(std::string_view document, ReaderOptions options = {});

    // The next event, or a description of the fault ("line L, column C: ...").
    // After an error or Eof, further calls repeat it.
    Result<Event> next();

    ErrorKind error_kind() const { return error_kind_; }
    std::size_t depth() const { return open_.size(); }

private:
    Result<Event> fail(ErrorKind kind, std::size_t at, const std::string& what);
    Result<Event> read_markup();
    Result<Event> declaration(std::size_t start);
    Result<Event> read_text();
    Result<Event> read_tag();
    Result<Event> read_end_tag();
    bool read_name(std::string& out);
    void skip_blanks();

    std::string_view doc_;
    ReaderOptions options_;
    std::size_t pos_ = 0;
    std::vector<std::string> open_;
    ErrorKind error_kind_ = ErrorKind::None;
    std::string error_;
    bool done_ = false;
};

// Resolves the five predefined entities and character references of a text.
// Fails with a description of the first reference that cannot be resolved.
Result<std::string> unescape(std::string_view text);

// Escapes &, <, >, " and ' for use in text or attribute values.
std::string escape(std::string_view text);

}  // namespace sorvel::xml
