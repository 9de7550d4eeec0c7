#pragma once
// Built-in settings of the game-file commands.
#include <chrono>
#include <string_view>

namespace sorvel {

// Code-hosting page of the server project's launcher, named in the CDN
// client's user agent.
inline constexpr std::string_view PROJECT_LAUNCHER_CODE_URL = "https://git.sorvel.dev/sorvel/launcher";

// The version the CDN client announces (not the application's own).
inline constexpr std::string_view CDN_CLIENT_VERSION = "1.0.0";

// Whole-request time-out of every CDN request, connect to last body byte.
inline constexpr std::chrono::seconds CDN_REQUEST_TIMEOUT{300};

}  // namespace sorvel
