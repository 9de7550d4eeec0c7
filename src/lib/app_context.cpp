#include "lib/app_context.hpp"

#include <array>

namespace sorvel::app_context {
namespace {

// Every value is fixed here; the window layer parses and checks all of it at
// start and refuses to run on any that does not parse.
constexpr std::string_view kConfiguration = R"JSON({
  "productName": "SorvelLauncher",
  "version": "1.4.0",
  "identifier": "dev.telvanu.sorvel-launcher",
  "build": {
    "devUrl": "http://localhost:3000/",
    "frontendDist": "../out"
  },
  "app": {
    "windows": [
      {
        "label": "main",
        "create": true,
        "url": "index.html",
        "title": "SorvelLauncher",
        "width": 1280.0,
        "height": 720.0,
        "center": true,
        "resizable": false,
        "visible": false,
        "decorations": false,
        "focus": true,
        "backgroundColor": [9, 9, 11, 255]
      }
    ],
    "security": {
      "csp": "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https: http:; font-src 'self' data:; connect-src 'self'; media-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'"
    }
  },
  "bundle": {
    "icon": ["icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"]
  },
  "package": {
    "authors": "telvanu",
    "description": "Sorvel Launcher for Need for Speed: World",
    "name": "sorvel-launcher"
  }
})JSON";

// The page in window "main" may call these plug-in commands; the launcher's
// own commands are not listed and not checked.
constexpr std::string_view kCapability = R"JSON({
  "grants": [
    {
      "context": "local",
      "windows": ["main"],
      "commands": [
          "plugin:app|bundle_type", "plugin:app|framework_version", "plugin:app|identifier", "plugin:app|name",
          "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|supports_multiple_windows",
          "plugin:app|version",
          "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
          "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
          "plugin:fs|copy_file", "plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir",
          "plugin:fs|read_text_file", "plugin:fs|remove", "plugin:fs|rename", "plugin:fs|write_text_file",
          "plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body",
          "plugin:http|fetch_read_body", "plugin:http|fetch_send",
          "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
          "plugin:image|size",
          "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
          "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
          "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
          "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
          "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
          "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
          "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
          "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
          "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
          "plugin:process|exit", "plugin:process|restart",
          "plugin:resources|close",
          "plugin:shell|execute", "plugin:shell|open",
          "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
          "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
          "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
          "plugin:tray|set_tooltip", "plugin:tray|set_visible",
          "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
          "plugin:webview|webview_position", "plugin:webview|webview_size",
          "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|close",
          "plugin:window|current_monitor", "plugin:window|cursor_position", "plugin:window|get_all_windows",
          "plugin:window|inner_position", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
          "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
          "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
          "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
          "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
          "plugin:window|minimize", "plugin:window|monitor_from_point", "plugin:window|outer_position",
          "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
          "plugin:window|scene_identifier", "plugin:window|start_dragging", "plugin:window|theme",
          "plugin:window|title"
      ]
    },
    {
      "context": "local",
      "windows": ["main"],
      "commands": ["plugin:dialog|message"]
    },
    {
      "context": "local",
      "windows": ["main"],
      "commands": ["plugin:opener|open_url"],
      "scope": {"allow": [{"url": "https://gitlab.winehq.org/*"}], "deny": []}
    }
  ],
  "deny": [],
  "globalScopes": {
    "fs": {"allow": [{"path": "$APPDATA/**"}, {"path": "$DOWNLOAD/**"}, {"path": "$HOME/**"}], "deny": []}
  }
})JSON";

// A dark rounded square with a light ring: shown until set-up puts the
// full-size icon in place.
constexpr std::array<uint8_t, kDefaultIconSize * kDefaultIconSize * 4> make_default_icon() {
    std::array<uint8_t, kDefaultIconSize * kDefaultIconSize * 4> px{};
    constexpr int n = int(kDefaultIconSize), radius = 7;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            uint8_t* p = &px[std::size_t((y * n + x) * 4)];
            const int cx = x < radius ? radius - x : (x >= n - radius ? x - (n - 1 - radius) : 0);
            const int cy = y < radius ? radius - y : (y >= n - radius ? y - (n - 1 - radius) : 0);
            if (cx * cx + cy * cy > radius * radius) continue;  // transparent corner
            const int dx = 2 * x + 1 - n, dy = 2 * y + 1 - n;  // doubled offsets from the centre
            const int d2 = dx * dx + dy * dy;
            const bool ring = d2 >= 16 * 16 && d2 <= 22 * 22;
            p[0] = ring ? 244 : 9;
            p[1] = ring ? 244 : 9;
            p[2] = ring ? 245 : 11;
            p[3] = 255;
        }
    }
    return px;
}

constexpr auto kDefaultIcon = make_default_icon();

}  // namespace

std::string_view configuration_json() { return kConfiguration; }
std::string_view capability_json() { return kCapability; }
std::span<const uint8_t> default_icon_rgba() { return kDefaultIcon; }

}  // namespace sorvel::app_context
