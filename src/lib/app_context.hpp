#pragma once
// The launcher's built-in application context, as the documents the window
// layer reads at start: configuration (identity, the window "main",
// security, build, package information), the page's resolved capability,
// and the default 32 x 32 window icon.
#include <cstdint>
#include <span>
#include <string_view>

namespace sorvel::app_context {

inline constexpr uint32_t kDefaultIconSize = 32;

std::string_view configuration_json();
std::string_view capability_json();
// 32 x 32 RGBA, rows top to bottom, in read-only data.
std::span<const uint8_t> default_icon_rgba();

}  // namespace sorvel::app_context
