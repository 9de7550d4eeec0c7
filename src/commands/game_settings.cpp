/*
 * Maps a GameSettings record onto the game's settings XML, where each field is either the text of
 * an element at a fixed path or an attribute of one of two elements. Reading walks the reader's
 * events while tracking the element path, and parses matching text or attributes into a record
 * that starts from defaults. Writing replays the same events through a writer, copying everything
 * as it came except the values at known places, which get the record's. Both directions share the
 * place tables and a reader that leaves references unresolved. The file-level functions add path
 * lookup, existence checks, finite-value checks and the file replacement, plus a VideoConfig
 * excerpt.
 */
#include "commands/game_settings.hpp"

#include <cmath>

#include "commands/settings_file.hpp"
#include "common/xml_reader.hpp"
#include "common/xml_writer.hpp"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using G = GameSettings;
using Member = decltype(GameSettingsField::member);

// One spot where a field lives; camera, transmission and audio_mode each have two, an element and
// an attribute. On reading, whichever comes later in the document wins; on writing, both spots get
// the same value.
struct Place {
    std::string_view name;  // element path, or attribute name
    Member member;
};

constexpr std::string_view kAudioOptions = "Settings/UI/Audio/AudioOptions";
constexpr std::string_view kGamePlayOptions = "Settings/UI/Gameplay/GamePlayOptions";

// Whole paths from the root, compared with the full current path, so an element of the same name
// under another parent is not matched.
const std::vector<Place>& element_places() {
    static const std::vector<Place> places = {
        {"Settings/VideoConfig/screenwidth", &G::screen_width},
        {"Settings/VideoConfig/screenheight", &G::screen_height},
        {"Settings/VideoConfig/screenwindowed", &G::screen_windowed},
        {"Settings/VideoConfig/brightness", &G::brightness},
        {"Settings/VideoConfig/vsyncon", &G::vsync},
        {"Settings/VideoConfig/performancelevel", &G::performance_level},
        {"Settings/VideoConfig/basetexturefilter", &G::base_texture_filter},
        {"Settings/VideoConfig/basetexturemaxani", &G::base_texture_max_anisotropy},
        {"Settings/VideoConfig/roadtexturefilter", &G::road_texture_filter},
        {"Settings/VideoConfig/roadtexturemaxani", &G::road_texture_max_anisotropy},
        {"Settings/VideoConfig/carenvironmentmapenable", &G::car_environment_map},
        {"Settings/VideoConfig/globaldetaillevel", &G::global_detail_level},
        {"Settings/VideoConfig/roadreflectionenable", &G::road_reflection},
        {"Settings/VideoConfig/shaderdetail", &G::shader_detail},
        {"Settings/VideoConfig/shadowdetail", &G::shadow_detail},
        {"Settings/VideoConfig/fsaalevel", &G::fsaa_level},
        {"Settings/VideoConfig/motionblurenable", &G::motion_blur},
        {"Settings/VideoConfig/particlesystemenable", &G::particle_system},
        {"Settings/VideoConfig/postprocessingenable", &G::post_processing},
        {"Settings/VideoConfig/rainenable", &G::rain},
        {"Settings/VideoConfig/watersimenable", &G::water_sim},
        {"Settings/VideoConfig/visualtreatment", &G::visual_treatment},
        {"Settings/VideoConfig/maxskidmarks", &G::max_skid_marks},
        {"Settings/VideoConfig/audiomode", &G::audio_mode},
        {"Settings/VideoConfig/audioquality", &G::audio_quality},
        {"Settings/Physics/CameraPOV", &G::camera},
        {"Settings/Physics/TransmissionType", &G::transmission},
    };
    return places;
}

const std::vector<Place>& audio_attributes() {
    static const std::vector<Place> places = {
        {"AudioMode", &G::audio_mode},      {"MasterVol", &G::master_volume},   {"SFXVol", &G::sfx_volume},
        {"CarVol", &G::car_volume},         {"SpeechVol", &G::speech_volume},   {"GameMusicVol", &G::music_volume},
        {"FEMusicVol", &G::frontend_music_volume},
    };
    return places;
}

const std::vector<Place>& gameplay_attributes() {
    static const std::vector<Place> places = {
        {"camera", &G::camera},
        {"transmission", &G::transmission},
        {"damage", &G::damage},
        {"speedUnits", &G::speed_units},
    };
    return places;
}

// Linear search for the first entry of that name; a name in no table gives null, so unknown
// elements and attributes are left alone.
const Place* find_place(const std::vector<Place>& places, std::string_view name) {
    for (const auto& p : places)
        if (p.name == name) return &p;
    return nullptr;
}

// The attribute places of the element at `path`, or null.
const std::vector<Place>* attribute_places(std::string_view path) {
    if (path == kAudioOptions) return &audio_attributes();
    if (path == kGamePlayOptions) return &gameplay_attributes();
    return nullptr;
}

// Parses text into the field by the value rules; text that breaks them, and
// a float that is not finite, gives the field's default.
void parse_into(const Member& member, std::string_view text, G& out) {
    // A default-constructed record supplies the fallback for every kind of field.
    static const G defaults;
    std::visit(
        [&](auto m) {
            using T = std::remove_reference_t<decltype(out.*m)>;
            // A bool is stored as an integer: any parsed value other than 0 is true, so "2" reads
            // as true, while text that is no integer gives the default rather than false.
            if constexpr (std::is_same_v<T, bool>) {
                auto v = parse_int_value(text);
                out.*m = v ? *v != 0 : defaults.*m;
            } else if constexpr (std::is_same_v<T, int32_t>) {
                auto v = parse_int_value(text);
                out.*m = v ? *v : defaults.*m;
            } else {
                // Rejecting non-finite floats here means a float read from the file can always be
                // written back, since writable_values refuses such values.
                auto v = parse_float_value(text);
                out.*m = v && std::isfinite(*v) ? *v : defaults.*m;
            }
        },
        member);
}

// Inverse of parse_into; bools always come out as "1" or "0", so a field read from "2" is written
// back as "1".
std::string value_text(const Member& member, const G& s) {
    return std::visit(
        [&](auto m) -> std::string {
            using T = std::remove_cvref_t<decltype(s.*m)>;
            if constexpr (std::is_same_v<T, bool>)
                return s.*m ? "1" : "0";
            else if constexpr (std::is_same_v<T, int32_t>)
                return std::to_string(s.*m);
            else
                return format_float_value(s.*m);
        },
        member);
}

// Only attributes named in the table are read, from their text as written; the rest are ignored.
void apply_attributes(const xml::Event& ev, const std::vector<Place>& places, G& out) {
    for (const auto& a : ev.attributes)
        if (const Place* p = find_place(places, a.name)) parse_into(p->member, a.raw, out);
}

// Unresolved references let copied text keep its escapes exactly; declarations are reported so the
// writer can pass them through, while reading ignores them.
xml::ReaderOptions raw_reader() {
    xml::ReaderOptions o;
    o.resolve_references = false;
    o.report_declarations = true;
    return o;
}

// A tag rebuilt from its parts: attributes that cannot be read are left out,
// recognised ones at the two attribute elements get the record's value.
xml::Writer::Attributes rebuilt_attributes(const xml::Event& ev, const std::vector<Place>* places, const G& s) {
    xml::Writer::Attributes attrs;
    for (const auto& a : ev.attributes) {
        if (places) {
            if (const Place* p = find_place(*places, a.name)) {
                attrs.emplace_back(a.name, value_text(p->member, s));
                continue;
            }
        }
        auto value = xml::unescape(a.raw);
        if (value) attrs.emplace_back(a.name, std::move(*value));
    }
    return attrs;
}

// A float that is not finite has no form the file can hold.
Status writable_values(const G& s) {
    // Only float fields can fail; the first non-finite one gives the error, named by its key.
    for (const auto& f : game_settings_fields()) {
        if (auto m = std::get_if<float G::*>(&f.member); m && !std::isfinite(s.**m))
            return Err("Invalid value for `" + std::string(f.key) + "`: not a finite number");
    }
    return {};
}

}  // namespace

// Fields whose places are absent from the document keep their defaults.
GameSettings read_game_settings(std::string_view document) {
    G out;
    xml::Reader reader(document, raw_reader());
    ElementPath path;
    // The last non-blank text seen since the current element opened; it is cleared at every start
    // and end so a parent never takes a child's text.
    std::string current;
    for (;;) {
        auto ev = reader.next();
        if (!ev) break;  // a broken document keeps what was read before the fault
        switch (ev->kind) {
            case xml::EventKind::Start:
                path.push(ev->name);
                current.clear();
                // Attributes are applied as soon as the tag opens, before any child is read.
                if (auto places = attribute_places(path.str())) apply_attributes(*ev, *places, out);
                break;
            case xml::EventKind::Empty:
                path.push(ev->name);
                // A self-closing element carries attributes only, so an element-place field keeps
                // its value.
                if (auto places = attribute_places(path.str())) apply_attributes(*ev, *places, out);
                path.pop();
                break;
            case xml::EventKind::Text: {
                auto text = xml::unescape(ev->text);
                if (!text) break;
                auto trimmed = trim_unicode(*text);
                // Whitespace-only pieces do not replace text already seen; "<brightness> 60
                // </brightness>" yields "60".
                if (!trimmed.empty()) current = std::string(trimmed);
                break;
            }
            case xml::EventKind::End:
                // Only at the close is the element's text complete; an element with no text leaves
                // its field unchanged.
                if (!current.empty())
                    if (const Place* p = find_place(element_places(), path.str())) parse_into(p->member, current, out);
                path.pop();
                current.clear();
                break;
            case xml::EventKind::Eof: return out;
            default: break;
        }
    }
    return out;
}

// Comments, layout and unknown elements come out as they went in. Unlike reading, any parse fault
// fails the whole write, so a broken document is never turned into a file.
Result<std::string> write_game_settings(std::string_view document, const G& s) {
    xml::Reader reader(document, raw_reader());
    xml::Writer w;
    ElementPath path;
    bool skip = false;
    for (;;) {
        auto ev = reader.next();
        if (!ev) return Err("XML parse error: " + ev.error());
        switch (ev->kind) {
            case xml::EventKind::Start: {
                path.push(ev->name);
                w.start_tag(ev->name, rebuilt_attributes(*ev, attribute_places(path.str()), s));
                skip = false;
                // The new value goes right after the opening tag and skip drops the next text
                // event, the old value; the next start or end tag clears skip, so an element with
                // no text loses nothing that follows.
                if (const Place* p = find_place(element_places(), path.str())) {
                    w.text(value_text(p->member, s));
                    skip = true;
                }
                break;
            }
            case xml::EventKind::Empty:
                path.push(ev->name);
                // A self-closing element at an element place stays empty: values are only inserted
                // after a Start event.
                w.start_tag(ev->name, rebuilt_attributes(*ev, attribute_places(path.str()), s), true);
                path.pop();
                break;
            case xml::EventKind::Text:
                if (skip)
                    skip = false;  // the element's old value
                else
                    w.raw(ev->raw);
                break;
            case xml::EventKind::End:
                path.pop();
                w.end_tag(ev->name);
                skip = false;
                break;
            case xml::EventKind::Eof:
                // A file cut off inside an element is not rewritten as if whole.
                if (reader.depth() > 0) return Err("XML parse error: unexpected end of the document");
                return w.take();
            // Declarations and other events are copied byte for byte.
            default: w.raw(ev->raw); break;
        }
    }
}

Result<GameSettings> get_game_settings_at(const fs::path& file) {
    // A missing file is not an error: the default record is returned.
    if (!path_exists(file)) return G{};
    auto text = read_text_file(file);
    if (!text) return Err("Failed to read UserSettings.xml: " + text.error());
    return read_game_settings(*text);
}

Status set_game_settings_at(const fs::path& file, const G& s) {
    if (auto st = writable_values(s); !st) return st;
    // The file is only rewritten, never created, since writing rebuilds an existing document.
    if (!path_exists(file)) return Err("UserSettings.xml not found. Launch the game at least once first.");
    auto text = read_text_file(file);
    if (!text) return Err("Failed to read UserSettings.xml: " + text.error());
    auto out = write_game_settings(*text, s);
    if (!out) return Err(out.error());
    // The file is replaced only after the whole rewrite succeeded, so a parse error leaves it as
    // it was.
    if (auto st = replace_file(file, *out); !st) return Err("Failed to write UserSettings.xml: " + st.error());
    return {};
}

// Up to 1000 bytes from the exact text "<VideoConfig>", stopping before "</VideoConfig>"; with no
// closing tag, 500 bytes.
Result<std::string> video_config_excerpt(std::string_view text) {
    constexpr std::string_view kOpen = "<VideoConfig>";
    std::size_t start = text.find(kOpen);
    if (start == std::string_view::npos) return Err("VideoConfig section not found in XML");
    std::size_t close = text.find("</VideoConfig>", start);
    std::size_t end = close != std::string_view::npos ? close : start + 500;
    // With start 100, a close at 1300 gives end 1100; no close and a 450-byte text give 450. The
    // loop then backs off UTF-8 continuation bytes (10xxxxxx) so the cut never splits a character.
    end = std::min({end, start + 1000, text.size()});
    while (end > start && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(start, end - start));
}

Result<GameSettings> get_game_settings() {
    auto file = user_settings_path();
    if (!file) return Err(file.error());
    return get_game_settings_at(*file);
}

Status set_game_settings(const G& s) {
    // Values that cannot be written are refused before the path is looked at.
    if (auto st = writable_values(s); !st) return st;
    auto file = user_settings_path();
    if (!file) return Err(file.error());
    return set_game_settings_at(*file, s);
}

// Unlike get_game_settings, a missing file is an error here, naming the path looked at; otherwise
// the VideoConfig excerpt is returned.
Result<std::string> test_xml_access() {
    auto file = user_settings_path();
    if (!file) return Err(file.error());
    if (!path_exists(*file)) return Err("File not found at: " + file->string());
    auto text = read_text_file(*file);
    if (!text) return Err("Failed to read: " + text.error());
    return video_config_excerpt(*text);
}

}  // namespace sorvel
