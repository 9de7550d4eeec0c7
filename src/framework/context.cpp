/*
 * Turns the built-in JSON configuration and capability documents into an AppContext, and fails the
 * whole build on the first bad value. build_context parses the document, and read_config pulls out
 * identity, windows, security, build, bundle icons and package fields through the helpers text and
 * field. read_window reads each window entry, and parse_semver and parse_url check the version and
 * the dev address. Each level adds a prefix to the error, as in "configuration: window: missing
 * `label`". A missing or null key takes its default, but a present key of the wrong type is an
 * error.
 */
#include "framework/context.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

namespace sorvel::fw {
namespace {

using nlohmann::json;

// Parses one numeric part of a version as decimal. It rejects empty text and leading zeros, so "0"
// and "10" pass but "01" fails. The error quotes the whole version `whole`, not just this part.
Result<uint64_t> number_part(std::string_view s, std::string_view whole) {
    uint64_t v = 0;
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return Err("invalid version `" + std::string(whole) + "`");
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars must use every character: "1a" stops at 'a' and fails, and a value too large for
    // uint64_t reports out-of-range and fails.
    if (ec != std::errc() || p != s.data() + s.size()) return Err("invalid version `" + std::string(whole) + "`");
    return v;
}

// Accepts a non-empty run of ASCII letters, digits, '-' and '.' with no leading, trailing or
// doubled dot. "com.example-app" passes; ".a" and "a..b" fail.
bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.'))
            return false;
    return !s.starts_with('.') && !s.ends_with('.') && s.find("..") == std::string_view::npos;
}

// A missing or null key is an error only when `required`; otherwise it yields an empty string, so
// callers cannot tell an absent key from an explicit "".
Result<std::string> text(const json& obj, const char* key, bool required = true) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        if (required) return Err(std::string("missing `") + key + "`");
        return std::string();
    }
    if (!it->is_string()) return Err(std::string("`") + key + "` must be a text");
    return it->get<std::string>();
}

// Reads a bool or a number, and returns `fallback` when the key is missing or null. A number must
// be finite and above zero, so a width of 0 or -1 fails.
template <class T>
Result<T> field(const json& obj, const char* key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return Err(std::string("`") + key + "` must be true or false");
        return it->get<bool>();
    } else {
        if (!it->is_number()) return Err(std::string("`") + key + "` must be a number");
        double d = it->get<double>();
        if (!std::isfinite(d) || d <= 0) return Err(std::string("`") + key + "` must be a positive number");
        return d;
    }
}

// TAKE unwraps a Result into its destination or returns its error. Each field call passes the
// WindowConfig default as the fallback, so absent keys keep those defaults.
Result<WindowConfig> read_window(const json& w) {
    if (!w.is_object()) return Err("window entries must be objects");
    WindowConfig c;
#define TAKE(expr, dst)                         \
    {                                           \
        auto r = (expr);                        \
        if (!r) return Err(r.error());          \
        dst = std::move(*r);                    \
    }
    TAKE(text(w, "label"), c.label);
    // text accepts "", so this check is what rejects an empty label.
    if (c.label.empty()) return Err("window label must not be empty");
    TAKE(field(w, "create", c.create), c.create);
    {
        // An absent or empty url keeps the default "index.html" rather than clearing it.
        auto u = text(w, "url", false);
        if (!u) return Err(u.error());
        if (!u->empty()) c.url = *u;
    }
    TAKE(text(w, "title", false), c.title);
    TAKE(field(w, "width", c.width), c.width);
    TAKE(field(w, "height", c.height), c.height);
    TAKE(field(w, "center", c.center), c.center);
    TAKE(field(w, "resizable", c.resizable), c.resizable);
    TAKE(field(w, "visible", c.visible), c.visible);
    TAKE(field(w, "decorations", c.decorations), c.decorations);
    TAKE(field(w, "focus", c.focus), c.focus);
#undef TAKE
    if (auto bg = w.find("backgroundColor"); bg != w.end() && !bg->is_null()) {
        if (!bg->is_array() || bg->size() != 4) return Err("`backgroundColor` must be [r, g, b, a]");
        uint8_t v[4];
        for (int i = 0; i < 4; ++i) {
            const auto& e = (*bg)[i];
            // Each component must be a non-negative integer no larger than 255, so 1.5, -1 and 256
            // are all rejected.
            if (!e.is_number_unsigned() || e.get<uint64_t>() > 255)
                return Err("`backgroundColor` components must be 0 to 255");
            v[i] = static_cast<uint8_t>(e.get<uint64_t>());
        }
        c.background = Rgba{v[0], v[1], v[2], v[3]};
    }
    return c;
}

Result<AppConfig> read_config(const json& doc, PackageInfo& package) {
    AppConfig c;
    auto name = text(doc, "productName");
    if (!name) return Err(name.error());
    c.product_name = *name;
    auto version = text(doc, "version");
    if (!version) return Err(version.error());
    c.version = *version;
    auto id = text(doc, "identifier");
    if (!id) return Err(id.error());
    if (!identifier_chars(*id)) return Err("invalid identifier `" + *id + "`");
    c.identifier = *id;

    // value() with an empty default makes a missing section act like an empty one; the same holds
    // for windows, security, build, bundle and package.
    const json app = doc.value("app", json::object());
    const json windows = app.value("windows", json::array());
    if (!windows.is_array()) return Err("`app.windows` must be a list");
    std::set<std::string> labels;
    for (const auto& w : windows) {
        auto wc = read_window(w);
        if (!wc) return Err("window: " + wc.error());
        // insert reports false for a label already seen, so two windows both labelled "main" fail.
        if (!labels.insert(wc->label).second) return Err("window label `" + wc->label + "` is used twice");
        c.windows.push_back(std::move(*wc));
    }
    const json security = app.value("security", json::object());
    if (auto csp = security.find("csp"); csp != security.end() && !csp->is_null()) {
        // The policy is optional, but when present it must be a non-empty string without CR or LF.
        if (!csp->is_string() || csp->get<std::string>().empty()) return Err("`app.security.csp` must be a text");
        if (csp->get<std::string>().find_first_of("\r\n") != std::string::npos)
            return Err("`app.security.csp` must be one line");
        c.csp = csp->get<std::string>();
    }

    const json build = doc.value("build", json::object());
    // An absent or empty devUrl leaves dev_url empty; any other value must pass parse_url.
    if (auto dev = text(build, "devUrl", false); !dev) {
        return Err(dev.error());
    } else if (!dev->empty()) {
        auto u = parse_url(*dev);
        if (!u) return Err(u.error());
        c.dev_url = *u;
    }
    auto dist = text(build, "frontendDist", false);
    if (!dist) return Err(dist.error());
    c.frontend_dist = *dist;
    // Icon entries that are not strings are skipped without an error.
    for (const auto& i : doc.value("bundle", json::object()).value("icon", json::array()))
        if (i.is_string()) c.icons.push_back(i.get<std::string>());

    const json pkg = doc.value("package", json::object());
    // The raw text stays in c.version, while the parsed form goes to package.version.
    auto sv = parse_semver(c.version);
    if (!sv) return Err(sv.error());
    package.name = c.product_name;
    package.version = std::move(*sv);
    // authors, description and name are each optional strings and become empty when absent.
    for (auto [key, dst] : {std::pair{"authors", &package.authors}, std::pair{"description", &package.description},
                            std::pair{"name", &package.package_name}}) {
        auto t = text(pkg, key, false);
        if (!t) return Err("package: " + t.error());
        *dst = *t;
    }
    return c;
}

}  // namespace

// For example, 1.2.3 with pre "rc.1" and build "abc" gives "1.2.3-rc.1+abc".
std::string SemVer::text() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

// Splits from the outside in: the build part after the first '+', then the pre-release after the
// first '-' of what remains, then three dotted numbers. "1.2.3-rc.1+abc" gives build "abc", pre
// "rc.1" and core "1.2.3".
Result<SemVer> parse_semver(std::string_view t) {
    SemVer v;
    std::string_view core = t;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (!identifier_chars(v.build)) return Err("invalid version `" + std::string(t) + "`");
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (!identifier_chars(v.pre)) return Err("invalid version `" + std::string(t) + "`");
    }
    uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return Err("invalid version `" + std::string(t) + "`");
        auto n = number_part(core.substr(0, dot), t);
        if (!n) return Err(n.error());
        *parts[i] = *n;
        // After the last part nothing remains; when i<2, dot is known to be found here.
        core = i < 2 ? core.substr(dot + 1) : std::string_view();
    }
    return v;
}

// Checks only the shape and returns the text unchanged.
Result<std::string> parse_url(std::string_view t) {
    const auto bad = [&] { return Err("invalid URL `" + std::string(t) + "`"); };
    auto sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return bad();
    // The scheme must start with a letter; after that, digits, '+', '-' and '.' are also allowed.
    for (std::size_t i = 0; i < sep; ++i) {
        char c = t[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return bad();
    }
    std::string_view rest = t.substr(sep + 3);
    // The authority runs up to the first '/', '?' or '#', or to the end.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host = authority;
    // The last colon splits off a port that must be all decimal digits and at most 65535.
    // "localhost:1420" passes; "localhost:" and "host:99999" fail.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        host = authority.substr(0, colon);
        unsigned p = 0;
        auto [q, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (port.empty() || ec != std::errc() || q != port.data() + port.size() || p > 65535) return bad();
    }
    if (host.empty()) return bad();
    // Spaces, control characters and DEL anywhere in the text make it invalid.
    for (unsigned char c : t)
        if (c <= 0x20 || c == 0x7f) return bad();
    return std::string(t);
}

Result<AppContext> build_context(ContextSources src) {
    // Parsing without exceptions: malformed JSON comes back as a discarded value instead of
    // throwing.
    json doc = json::parse(src.config_json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Err("configuration is not a JSON object");
    AppContext ctx;
    // read_config fills ctx.package as a side effect while it reads the config.
    auto config = read_config(doc, ctx.package);
    if (!config) return Err("configuration: " + config.error());
    ctx.config = std::move(*config);

    auto cap = Capability::parse(src.capability_json);
    if (!cap) return Err(cap.error());
    ctx.capability = std::move(*cap);

    const Icon& icon = src.default_icon;
    // The pixel bytes must match the size exactly: a 32x32 icon needs 4096 bytes. The product is
    // taken in size_t.
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
        return Err("default window icon must be width x height x 4 bytes of RGBA");
    // Icon holds a span, so the context keeps a view of the caller's bytes, which must outlive it.
    ctx.default_icon = icon;
    if (!src.assets) return Err("no asset source");
    ctx.assets = std::move(src.assets);
    return ctx;
}

}  // namespace sorvel::fw
