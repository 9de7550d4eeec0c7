#pragma once
// The launcher's set-up step and window-event listener, written against the
// abstract application handle.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace sorvel {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr Rgba kWindowBackground{9, 9, 11, 255};
inline constexpr uint32_t kSmallMonitorWidth = 1920;
inline constexpr uint32_t kSmallMonitorHeight = 1080;
inline constexpr double kSmallWindowWidth = 1088;
inline constexpr double kSmallWindowHeight = 612;

struct IconImage {
    std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
    uint32_t width = 0, height = 0;
};
using IconDecoder = std::function<Result<IconImage>(std::span<const uint8_t> encoded)>;

// Forces HWID, then HIDDEN_HWID.
void compute_identifiers();

struct SetupInputs {
    std::span<const uint8_t> icon_png;  // the embedded 512 x 512 window icon
    IconDecoder decode_icon;
    std::function<void()> identifiers = compute_identifiers;
};

// physical / scale, truncated toward zero; below 0 gives 0, above the 32-bit
// range its maximum.
uint32_t logical_extent(uint32_t physical, double scale);
// Narrower than 1920 or lower than 1080 logical pixels.
bool is_small_monitor(const Monitor& m);

// Always succeeds; an icon that cannot be decoded ends the process (101).
Status setup_hook(AppHandle& app, const SetupInputs& in);

enum class WindowEventKind { CloseRequested, Destroyed, Other };

// On Destroyed stops the Discord presence, ignoring the outcome.
void window_event_listener(WindowHandle& window, WindowEventKind event);
void window_event_listener(WindowHandle& window, WindowEventKind event, const std::function<Status()>& stop_presence);

}  // namespace sorvel
