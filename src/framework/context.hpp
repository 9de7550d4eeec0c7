#pragma once
// The application context: configuration, package information, the page's
// capability, the default window icon and the asset source. Built once from
// the program's built-in documents, read-only afterwards.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "framework/acl.hpp"
#include "framework/assets.hpp"

namespace sorvel::fw {

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    std::string text() const;
};
Result<SemVer> parse_semver(std::string_view text);

// Checks the form scheme://host[:port][/path]; returns the text unchanged.
Result<std::string> parse_url(std::string_view text);

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title;
    double width = 800, height = 600;
    bool center = false;
    bool resizable = true;
    bool visible = true;
    bool decorations = true;
    bool focus = true;
    std::optional<Rgba> background;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::optional<std::string> csp;  // policy added to every asset response
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> icons;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Icon {
    std::span<const uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
    uint32_t width = 0, height = 0;
};

// Answers one request address of the application's scheme.
using AssetResolver =
    std::function<Result<assets::ServedAsset>(std::string_view request_uri, std::string_view origin)>;

struct AppContext {
    AppConfig config;
    AssetResolver assets;
    Icon default_icon;
    PackageInfo package;
    Capability capability;
};

struct ContextSources {
    std::string_view config_json;      // identity, windows, security, build, package
    std::string_view capability_json;  // the page's resolved capability
    Icon default_icon;
    AssetResolver assets;
};

// Reads every built-in value; any that does not parse fails the whole build.
Result<AppContext> build_context(ContextSources sources);

}  // namespace sorvel::fw
