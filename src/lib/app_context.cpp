#include "lib/app_context.hpp"

#include <array>

#include "common/launcher_version.hpp"

namespace sorvel::app_context {

// The page's capability, resolved by the build from config/permissions and
// config/capability.json (tools/resolve_capability).
extern const std::string_view kResolvedCapability;

namespace {

// Every value is fixed here; the window layer parses and checks all of it at
// start and refuses to run on any that does not parse.
constexpr std::string_view kConfiguration = R"JSON({
  "productName": "SorvelLauncher",
  "version": ")JSON" SORVEL_LAUNCHER_VERSION R"JSON(",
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
std::string_view capability_json() { return kResolvedCapability; }
std::span<const uint8_t> default_icon_rgba() { return kDefaultIcon; }

}  // namespace sorvel::app_context
