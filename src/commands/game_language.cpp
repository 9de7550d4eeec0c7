/*
 * Reads and rewrites the language code in the game's XML settings by streaming parser events with
 * reference resolution off, while tracking the slash-joined path of open elements. Reading returns
 * the first non-empty trimmed text directly under the language element, falling back to EN.
 * Writing copies each event's raw bytes unchanged, except the text right after either target
 * element opens, which becomes the new code. The _at functions take a file path; the plain ones
 * resolve the settings path first and pass on its error.
 */
#include "commands/game_language.hpp"

#include "commands/settings_file.hpp"
#include "common/xml_reader.hpp"
#include "common/xml_writer.hpp"

namespace sorvel {
namespace {

constexpr std::string_view kLanguage = "Settings/UI/Language";
constexpr std::string_view kChatGroup = "Settings/PersistentValue/Chat/DefaultChatGroup";
constexpr std::string_view kDefaultLanguage = "EN";

// With references left unresolved and declarations reported, each event's raw bytes can be copied
// back exactly.
xml::ReaderOptions raw_reader() {
    xml::ReaderOptions o;
    o.resolve_references = false;
    o.report_declarations = true;
    return o;
}

}  // namespace

std::string read_game_language(std::string_view document) {
    xml::Reader reader(document, raw_reader());
    ElementPath path;
    bool in_language = false;
    for (;;) {
        auto ev = reader.next();
        if (!ev) break;
        switch (ev->kind) {
            case xml::EventKind::Start:
                path.push(ev->name);
                // True only right after the language element opens: a child's start changes the
                // path and any end clears the flag, so text after a child element is not read.
                in_language = path.str() == kLanguage;
                break;
            case xml::EventKind::End:
                path.pop();
                in_language = false;
                break;
            case xml::EventKind::Text:
                if (in_language) {
                    auto text = xml::unescape(ev->text);
                    // Text that cannot be unescaped is treated as empty and skipped; trimming
                    // turns "  DE \n" into "DE".
                    auto code = trim_unicode(text ? *text : std::string_view());
                    if (!code.empty()) return std::string(code);
                }
                break;
            case xml::EventKind::Eof: return std::string(kDefaultLanguage);
            default: break;
        }
    }
    return std::string(kDefaultLanguage);
}

Result<std::string> write_game_language(std::string_view document, const std::string& language) {
    xml::Reader reader(document, raw_reader());
    xml::Writer w;
    ElementPath path;
    bool replace = false;
    for (;;) {
        auto ev = reader.next();
        // Unlike reading, a parse error ends the rewrite, so a broken document is never written
        // back.
        if (!ev) return Err("XML parse error: ", ev);
        switch (ev->kind) {
            case xml::EventKind::Start:
                path.push(ev->name);
                replace = path.str() == kLanguage || path.str() == kChatGroup;
                w.raw(ev->raw);
                break;
            case xml::EventKind::Text:
                if (replace)
                    w.text(language);
                else
                    w.raw(ev->raw);
                // Only the text event directly after a target's start is replaced, and the flag
                // clears after it. An element with no text, such as <Language></Language>, gets no
                // code, because its End clears the flag first.
                replace = false;
                break;
            case xml::EventKind::End:
                path.pop();
                w.end_tag(ev->name);
                replace = false;
                break;
            case xml::EventKind::Eof:
                // Input that ends with elements still open is refused rather than written out cut
                // short.
                if (reader.depth() > 0) return Err("XML parse error: unexpected end of the document");
                return w.take();
            default: w.raw(ev->raw); break;
        }
    }
}

Result<std::string> get_game_language_at(const std::filesystem::path& file) {
    // For reading, a missing file is not an error and gives the default EN.
    if (!path_exists(file)) return std::string(kDefaultLanguage);
    auto text = read_text_file(file);
    if (!text) return Err("Failed to read UserSettings.xml: ", text);
    return read_game_language(*text);
}

Status set_game_language_at(const std::filesystem::path& file, const std::string& language) {
    // Writing needs an existing file; no new settings file is created.
    if (!path_exists(file)) return Err("UserSettings.xml not found. Launch the game at least once first.");
    auto text = read_text_file(file);
    if (!text) return Err("Failed to read UserSettings.xml: ", text);
    auto out = write_game_language(*text, language);
    if (!out) return Err(out);
    if (auto st = replace_file(file, *out); !st) return Err("Failed to write UserSettings.xml: ", st);
    return {};
}

Result<std::string> get_game_language() {
    auto file = user_settings_path();
    if (!file) return Err(file);
    return get_game_language_at(*file);
}

Status set_game_language(const std::string& language) {
    auto file = user_settings_path();
    if (!file) return Err(file);
    return set_game_language_at(*file, language);
}

}  // namespace sorvel
