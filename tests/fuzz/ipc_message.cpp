// The message the page's bridge sends, and the texts sent back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/ipc_wire.hpp"

using namespace sorvel::fw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::string kToken = "0123456789abcdef0123456789abcdef";
    auto req = decode_request(text, kToken);
    if (req.ok() && !req->args.is_object()) std::abort();
    // Replies and events are always valid JSON, whatever the texts hold.
    if (!nlohmann::json::accept(encode_reply(false, text))) std::abort();
    if (!nlohmann::json::accept(json_string(text))) std::abort();
    if (!nlohmann::json::accept(encode_event(text, 7, "null"))) std::abort();
    if (req.ok() && !nlohmann::json::accept(encode_reply(true, req->args.dump())) ) std::abort();
    return 0;
}
