#pragma once
// The checksum list of the unpacked game tree: "<SHA-1> <path>" per line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

struct ChecksumEntry {
    std::string digest;  // as written
    std::string path;    // normalised: no leading separators, "/" only
};

// Lines of the checksum list: LF-separated, a CR before the LF dropped, no
// line after a final LF.
std::vector<std::string_view> checksum_lines(std::string_view text);
// How many lines checksum_lines gives, without making them.
std::size_t checksum_line_count(std::string_view text);
// One line's entry; nullopt for a line to skip (fewer than two fields, or a
// path that would leave the game folder).
std::optional<ChecksumEntry> parse_checksum_line(std::string_view line);

}  // namespace sorvel
