#pragma once
// Where the application's own page lives.
#include <string_view>

namespace sorvel::fw {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// True for addresses on the application's origin ("app://localhost/...").
inline bool is_app_page(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    uri.remove_prefix(kAppOrigin.size());
    return uri.empty() || uri.front() == '/';
}

}  // namespace sorvel::fw
