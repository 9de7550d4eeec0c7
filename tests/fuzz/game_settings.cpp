// The game's UserSettings.xml: read it, write the values read back into it,
// and read the result again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/game_settings.hpp"

using namespace sorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view doc(reinterpret_cast<const char*>(data), size);
    GameSettings s = read_game_settings(doc);
    auto written = write_game_settings(doc, s);
    // What was written reads back as the values written.
    if (written.ok() && !(read_game_settings(*written) == s)) __builtin_trap();
    (void)video_config_excerpt(doc);
    return 0;
}
