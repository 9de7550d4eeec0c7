/*
 * Turns the page's JSON messages into requests after checking the shared token, and builds the
 * reply and event texts sent back. Requests are parsed with nlohmann::json; replies and events are
 * joined as strings, with only names and error texts quoted through json_string.
 */
#include "framework/ipc_wire.hpp"

namespace sorvel::fw {

using nlohmann::json;

// Texts of different lengths return at once. For equal lengths, every byte pair is XORed into
// diff, so the loop runs the full length wherever the first mismatch lies.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Result<IpcRequest> decode_request(std::string_view text, std::string_view token) {
    // Parsing without exceptions yields a discarded value for bad text, which is refused like a
    // wrong token.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Err(std::string(kCallRefused));
    auto t = doc.find("token");
    // An empty expected token refuses every request.
    if (t == doc.end() || !t->is_string() || token.empty() || !same_secret(t->get_ref<const std::string&>(), token))
        return Err(std::string(kCallRefused));
    auto c = doc.find("cmd");
    // An empty name is a name like any other: no command has it.
    if (c == doc.end() || !c->is_string()) return Err("invalid IPC message: `cmd` must be a text");
    IpcRequest req;
    req.cmd = c->get<std::string>();
    auto a = doc.find("args");
    req.args = (a != doc.end() && a->is_object()) ? std::move(*a) : json::object();
    return req;
}

std::string json_string(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_reply(bool ok, std::string_view body) {
    // body goes in unquoted, so the reply is valid JSON only when the caller passes a JSON value.
    if (ok) return "{\"ok\":" + std::string(body) + "}";
    return "{\"err\":" + json_string(body) + "}";
}

std::string encode_event(std::string_view event, uint64_t event_id, std::string_view payload_json) {
    return "{\"event\":" + json_string(event) + ",\"id\":" + std::to_string(event_id) +
           ",\"payload\":" + std::string(payload_json) + "}";
}

}  // namespace sorvel::fw
