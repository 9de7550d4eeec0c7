// The checksum list of the unpacked game tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/safe_path.hpp"
#include "downloader/checksum_list.hpp"

using namespace sorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lines = checksum_lines(text);
    // Counting the lines and splitting them must agree, and no line may contain a newline.
    if (checksum_line_count(text) != lines.size()) std::abort();
    for (auto line : lines) {
        if (line.find('\n') != std::string_view::npos) std::abort();
        auto e = parse_checksum_line(line);
        // Lines that do not parse are skipped.
        if (!e) continue;
        // A listed path stays inside the game folder.
        if (e->path.find('\\') != std::string::npos || e->path.starts_with('/') || has_parent_component(e->path))
            std::abort();
        // Both join functions must accept the path and produce the same native text under /game.
        auto joined = safe_join("/game", e->path);
        if (!joined.ok() || safe_join_text("/game", e->path).value() != joined->native()) std::abort();
    }
    return 0;
}
