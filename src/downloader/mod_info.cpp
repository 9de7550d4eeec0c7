/*
 * Reads a game server's mod information reply into ModInfo and writes it back as JSON of a fixed
 * shape. fetch_mod_info chains these steps: it builds the CDN client, sends a size-capped GET,
 * parses the body, then calls to_json. An unreachable server, a 404 or an unparsable body all
 * collapse to a JSON null. Only a client that cannot be built or a body that cannot be read comes
 * back as an error.
 */
#include "downloader/mod_info.hpp"

#include "common/json_record.hpp"
#include "downloader/cdn_client.hpp"

namespace sorvel {

namespace {

using OJ = nlohmann::ordered_json;

// Table order fixes the slot indexes read below (0 base path, 1 server id, 2 features) and the
// value positions in the array form.
constexpr RecordField kModInfoFields[] = {{"base_path", "basePath"}, {"server_id", "serverID"}, {"features"}};

// A missing or null slot becomes an empty optional; any non-string value is a type error.
Result<std::optional<std::string>> text_field(const OJ* v) {
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return Err(json_type_error(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

}  // namespace

Result<ModInfo> parse_mod_info(std::string_view body) {
    auto doc = parse_json_strict_ordered(body, kModInfoFields);
    if (!doc.ok()) return Err(doc.error());
    auto slots = read_record(*doc, kModInfoFields, "ModInfo", ArrayForm::all_fields);
    if (!slots.ok()) return Err(slots.error());
    ModInfo info;
    auto base = text_field((*slots)[0]);
    if (!base.ok()) return Err(base.error());
    auto server = text_field((*slots)[1]);
    if (!server.ok()) return Err(server.error());
    info.base_path = std::move(*base);
    info.server_id = std::move(*server);
    // features is kept verbatim, but only when it is an array.
    if (const OJ* f = (*slots)[2]) {
        if (!f->is_array()) return Err(json_type_error(*f, "a sequence"));
        info.features = *f;
    }
    return info;
}

OJ to_json(const ModInfo& info) {
    OJ j;
    j["base_path"] = info.base_path ? OJ(*info.base_path) : OJ(nullptr);
    j["server_id"] = info.server_id ? OJ(*info.server_id) : OJ(nullptr);
    j["features"] = info.features ? *info.features : OJ(nullptr);
    return j;
}

Result<OJ> fetch_mod_info(const std::string& server_ip) {
    auto client = build_cdn_client();
    if (!client.ok()) return Err(client.error());
    auto resp = (*client)->get(server_ip + "/Modding/GetModInfo", http::kMaxRecordAnswerBytes);
    // Any status other than 404 goes on to be read and parsed, so an error page also ends as null
    // at the parse step.
    if (!resp.ok() || resp->status == 404) return OJ(nullptr);
    auto text = resp->text();
    if (!text.ok()) return Err(text.error());
    auto info = parse_mod_info(*text);
    // A parse failure is dropped and reported as null, not as an error.
    if (!info.ok()) return OJ(nullptr);
    return to_json(*info);
}

}  // namespace sorvel
