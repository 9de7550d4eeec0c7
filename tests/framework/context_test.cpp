// The built-in application context, and refusal of documents that do not parse.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/context.hpp"
#include "lib/app_context.hpp"

namespace sorvel::fw {
namespace {

using nlohmann::json;

// An asset source that always fails; build_context only needs one to be set, as the null case at
// the end shows.
Result<assets::ServedAsset> no_assets(std::string_view, std::string_view) { return Err("none"); }

ContextSources launcher_sources() {
    // The icon is square, kDefaultIconSize on each side.
    return {app_context::configuration_json(), app_context::capability_json(),
            Icon{app_context::default_icon_rgba(), app_context::kDefaultIconSize, app_context::kDefaultIconSize},
            no_assets};
}

TEST(Context, LauncherContext) {
    auto ctx = build_context(launcher_sources());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    const auto& c = ctx->config;
    EXPECT_EQ(c.product_name, "SorvelLauncher");
    EXPECT_EQ(c.version, "1.4.0");
    EXPECT_EQ(c.identifier, "dev.telvanu.sorvel-launcher");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "SorvelLauncher");
    EXPECT_EQ(w.width, 1280.0);
    EXPECT_EQ(w.height, 720.0);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    ASSERT_TRUE(w.background.has_value());
    // The background colour is compared as one RGBA array.
    EXPECT_EQ((std::array{w.background->r, w.background->g, w.background->b, w.background->a}),
              (std::array<uint8_t, 4>{9, 9, 11, 255}));
    ASSERT_TRUE(c.csp.has_value());
    EXPECT_NE(c.csp->find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(c.csp->find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(c.dev_url, "http://localhost:3000/");
    EXPECT_EQ(c.icons.size(), 5u);

    const auto& p = ctx->package;
    EXPECT_EQ(p.name, "SorvelLauncher");
    EXPECT_EQ(p.version.text(), "1.4.0");
    EXPECT_EQ(p.authors, "telvanu");
    EXPECT_EQ(p.description, "Sorvel Launcher for Need for Speed: World");
    EXPECT_EQ(p.package_name, "sorvel-launcher");
    // 4096 bytes of RGBA are 1024 pixels at four bytes each.
    EXPECT_EQ(ctx->default_icon.rgba.size(), 4096u);
    EXPECT_EQ(ctx->default_icon.rgba.data(), app_context::default_icon_rgba().data());  // not copied
}

TEST(Context, SemanticVersions) {
    auto v = parse_semver("1.4.0");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 4u);
    EXPECT_EQ(v->patch, 0u);
    EXPECT_TRUE(v->pre.empty());
    EXPECT_TRUE(v->build.empty());
    auto full = parse_semver("2.0.11-beta.2+build.7");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->pre, "beta.2");
    EXPECT_EQ(full->build, "build.7");
    // text() puts the pre-release after a hyphen and the build after a plus sign.
    EXPECT_EQ(full->text(), "2.0.11-beta.2+build.7");
    // Refused: too few or too many parts, a leading zero, non-digits, a v prefix, an empty
    // pre-release after the hyphen, and a trailing space.
    for (const char* bad : {"", "1", "1.4", "1.4.0.0", "01.4.0", "1.4.x", "v1.4.0", "1.4.0-", "1..0", "1.4.0 "})
        EXPECT_FALSE(parse_semver(bad).ok()) << bad;
}

TEST(Context, Urls) {
    for (const char* ok : {"http://localhost:3000/", "https://example.com", "app://localhost/index.html"})
        EXPECT_TRUE(parse_url(ok).ok()) << ok;
    // A scheme, a host and, when given, a numeric port within range are required; 99999 is above
    // 65535.
    for (const char* bad : {"", "localhost:3000", "://x", "http://", "http://:80/", "http://h:99999/", "http://h:x/",
                            "1http://h/", "http://h /"})
        EXPECT_FALSE(parse_url(bad).ok()) << bad;
}

// The launcher's configuration with one value replaced.
std::string config_with(const json::json_pointer& where, const json& value) {
    json doc = json::parse(app_context::configuration_json());
    // nlohmann's operator[] with a JSON pointer creates a path that is missing, which is how the
    // case at /app/windows/1 adds a second window.
    doc[where] = value;
    return doc.dump();
}

TEST(Context, AnyValueThatDoesNotParseFailsTheBuild) {
    // Each case breaks a single rule: a wrong type, a negative width, an empty label, a second
    // window reusing the label main, a colour with three parts or one part of 256, or a CSP
    // holding a line break.
    const std::pair<const char*, json> cases[] = {
        {"/version", "1.4"},
        {"/version", 140},
        {"/identifier", "dev telvanu"},
        {"/productName", nullptr},
        {"/build/devUrl", "localhost:3000"},
        {"/app/windows/0/width", -1},
        {"/app/windows/0/height", "720"},
        {"/app/windows/0/resizable", "no"},
        {"/app/windows/0/backgroundColor", json::array({9, 9, 11})},
        {"/app/windows/0/backgroundColor", json::array({9, 9, 11, 256})},
        {"/app/windows/0/label", ""},
        {"/app/windows/1", json::parse(R"({"label":"main"})")},
        {"/app/security/csp", "default-src 'self'\r\nX-Injected: 1"},
        {"/package/description", 5},
    };
    for (const auto& [where, value] : cases) {
        const std::string doc = config_with(json::json_pointer(where), value);
        ContextSources src = launcher_sources();
        src.config_json = doc;
        EXPECT_FALSE(build_context(src).ok()) << where << " = " << value.dump();
    }

    ContextSources not_json = launcher_sources();
    not_json.config_json = "{";
    EXPECT_FALSE(build_context(not_json).ok());

    ContextSources bad_cap = launcher_sources();
    // A grant whose window and command patterns do not parse.
    bad_cap.capability_json = R"({"grants":[{"windows":["[main"],"commands":["plugin:a|b"]}]})";
    EXPECT_FALSE(build_context(bad_cap).ok());

    ContextSources bad_icon = launcher_sources();
    // Height 31 no longer matches the length of the pixel buffer.
    bad_icon.default_icon.height = 31;
    EXPECT_FALSE(build_context(bad_icon).ok());

    ContextSources no_source = launcher_sources();
    // A context with no asset source is refused.
    no_source.assets = nullptr;
    EXPECT_FALSE(build_context(no_source).ok());
}

}  // namespace
}  // namespace sorvel::fw
