#pragma once
// Installs a game server's mods into the game folder: reads the server's
// index.json, checks each listed mod against its SHA-1 and fetches the
// missing and different ones into MODS/<server folder>.
#include <filesystem>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace sorvel {

// Lower-case hexadecimal MD5 of the server id's bytes as given.
std::string server_folder_name(const std::string& server_id);

struct ModCheck {
    bool needs_download = true;
    bool replaced = false;  // an existing file is to be replaced
};

// Missing: fetch. Present without a listed checksum: keep. Present: fetch
// (and count as replaced) when its SHA-1 cannot be taken or differs from the
// checksum in either case.
ModCheck check_mod_file(const std::filesystem::path& file, const std::optional<std::string>& checksum);

Status download_mods(AppHandle& app, const std::string& base_path, const std::string& server_id,
                     const std::string& game_path);

}  // namespace sorvel
