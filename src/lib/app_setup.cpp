#include "lib/app_setup.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "commands/hwid.hpp"
#include "discord/presence.hpp"

namespace sorvel {

void compute_identifiers() {
    (void)hwid();
    (void)hidden_hwid();
}

uint32_t logical_extent(uint32_t physical, double scale) {
    const double v = double(physical) / scale;
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return uint32_t(v);  // truncates toward zero
}

bool is_small_monitor(const Monitor& m) {
    return logical_extent(m.physical_width, m.scale_factor) < kSmallMonitorWidth ||
           logical_extent(m.physical_height, m.scale_factor) < kSmallMonitorHeight;
}

Status setup_hook(AppHandle& app, const SetupInputs& in) {
    if (in.identifiers) in.identifiers();

    auto window = app.window(kMainWindowLabel);
    if (!window || !window->has_webview()) return {};

    // When the window refuses the colour, the page keeps its own.
    if (window->set_background_color(kWindowBackground)) (void)window->set_webview_background_color(kWindowBackground);

    auto icon = in.decode_icon ? in.decode_icon(in.icon_png) : Result<IconImage>(Err("no icon decoder"));
    if (!icon) {
        std::fprintf(stderr, "[SETUP] failed to load icon: %s\n", icon.error().c_str());
        std::fflush(stderr);
        app.exit(101);
    }
    (void)window->set_icon_rgba(icon->rgba.data(), icon->width, icon->height);

    auto monitor = window->current_monitor();
    if (!monitor || !monitor->has_value()) return {};
    if (is_small_monitor(**monitor)) (void)window->set_size_logical(kSmallWindowWidth, kSmallWindowHeight);
    return {};
}

void window_event_listener(WindowHandle& window, WindowEventKind event, const std::function<Status()>& stop_presence) {
    if (event != WindowEventKind::Destroyed || !stop_presence) return;
    (void)stop_presence();
}

void window_event_listener(WindowHandle& window, WindowEventKind event) {
    window_event_listener(window, event, [] { return discord_rpc_stop(); });
}

}  // namespace sorvel
