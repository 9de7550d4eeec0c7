#pragma once
// The game's options in its settings file: read into a GameSettings record,
// written back in place of the recognised values, and a raw excerpt.
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/game_settings_record.hpp"
#include "common/result.hpp"

namespace sorvel {

// The 35 options of the file (defaults when it does not exist).
Result<GameSettings> get_game_settings();
// The record's values written into the existing file; everything else kept.
Status set_game_settings(const GameSettings& settings);
// The start of the file's VideoConfig section as text.
Result<std::string> test_xml_access();

// The same over given documents and files.
GameSettings read_game_settings(std::string_view document);
// The rewritten document, or "XML parse error: ..." and the like.
Result<std::string> write_game_settings(std::string_view document, const GameSettings& settings);
Result<GameSettings> get_game_settings_at(const std::filesystem::path& file);
Status set_game_settings_at(const std::filesystem::path& file, const GameSettings& settings);
Result<std::string> video_config_excerpt(std::string_view text);

}  // namespace sorvel
