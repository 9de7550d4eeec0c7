// The car and event tables a game server publishes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc_data/rpc_data.hpp"

using namespace sorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    (void)parse_cars(text, &error);
    (void)parse_events(text, &error);
    return 0;
}
