#pragma once
// The game's interface language in its settings file.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sorvel {

// The code in Settings/UI/Language, or "EN" when there is none.
Result<std::string> get_game_language();
// Writes the code into Settings/UI/Language and
// Settings/PersistentValue/Chat/DefaultChatGroup; everything else kept.
Status set_game_language(const std::string& language);

std::string read_game_language(std::string_view document);
Result<std::string> write_game_language(std::string_view document, const std::string& language);
Result<std::string> get_game_language_at(const std::filesystem::path& file);
Status set_game_language_at(const std::filesystem::path& file, const std::string& language);

}  // namespace sorvel
