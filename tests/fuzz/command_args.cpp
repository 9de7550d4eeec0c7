// Decoding a command's arguments from the page's JSON object, every kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/args.hpp"

using namespace sorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto args = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
    if (args.is_discarded()) return 0;
    static const ArgSpec kSpecs[] = {
        {"gamePath", ArgKind::text},        {"appId", ArgKind::optional_text},
        {"closeOnExit", ArgKind::boolean},  {"corruptedFiles", ArgKind::text_list},
        {"settings", ArgKind::game_settings},
    };
    // Every prefix of the list, so each kind is also the first to fail.
    for (std::size_t n = 1; n <= std::size(kSpecs); ++n) {
        auto r = decode_args("fuzz_command", std::span<const ArgSpec>(kSpecs, n), args);
        if (!r.ok()) continue;
        (void)r->text("gamePath");
        if (n > 4) (void)encode_game_settings(r->game_settings("settings")).dump();
    }
    return 0;
}
