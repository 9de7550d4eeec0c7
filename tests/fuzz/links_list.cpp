// The `.links` list a mod installation leaves in the game folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "downloader/clean_mods.hpp"

using namespace sorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    (void)parse_links(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
