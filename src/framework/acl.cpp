/*
 * Parses a capability document and decides whether a caller may run a plugin command.
 * Capability::parse turns each grant into a Grant (context, window and webview globs, optional
 * scope) and files a copy under every command key it lists, alongside deny keys and per-family
 * global scopes. check_access filters a command's grants by the caller's context and labels and
 * returns the matching grants' scopes, which scope_allows then tests a value against. A pattern
 * that fails to compile fails the whole document.
 */
#include "framework/acl.hpp"

namespace sorvel::fw {
namespace {

using nlohmann::json;

Result<std::vector<Glob>> read_globs(const json& j, std::string_view what) {
    std::vector<Glob> out;
    // An absent field yields an empty list. For windows or webviews, that leaves the grant unable
    // to match any caller.
    if (j.is_null()) return out;
    if (!j.is_array()) return Err(std::string(what) + " must be a list of patterns");
    for (const auto& p : j) {
        if (!p.is_string()) return Err(std::string(what) + " must be a list of patterns");
        auto g = Glob::compile(p.get<std::string>());
        if (!g) return Err(g.error());
        out.push_back(std::move(*g));
    }
    return out;
}

Result<Scope> read_scope(const json& j, std::string_view what) {
    if (!j.is_object()) return Err(std::string(what) + " must be an object");
    Scope s;
    for (auto [field, list] : {std::pair{"allow", &s.allow}, std::pair{"deny", &s.deny}}) {
        auto it = j.find(field);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_array()) return Err(std::string(what) + "." + field + " must be a list");
        for (const auto& e : *it) {
            if (!e.is_object()) return Err(std::string(what) + "." + field + " entries must be objects");
            for (const auto& [k, v] : e.items()) {
                // String values are compiled only to reject a bad pattern here. The entry is kept
                // as raw JSON and matched later by entry_matches.
                if (v.is_string()) {
                    auto g = Glob::compile(v.get<std::string>());
                    if (!g) return Err(g.error());
                }
            }
            list->push_back(e);
        }
    }
    return s;
}

Result<Grant> read_grant(const json& j) {
    Grant g;
    // Without a context field, the grant is local.
    auto ctx = j.value("context", json("local"));
    if (ctx == "local") {
        g.local = true;
    } else if (ctx.is_object() && ctx.contains("remote")) {
        g.local = false;
        auto urls = read_globs(ctx["remote"], "context.remote");
        if (!urls) return Err(urls.error());
        g.remote_urls = std::move(*urls);
    } else {
        return Err("grant context must be \"local\" or {\"remote\": [...]}");
    }
    auto w = read_globs(j.value("windows", json()), "windows");
    if (!w) return Err(w.error());
    g.windows = std::move(*w);
    auto v = read_globs(j.value("webviews", json()), "webviews");
    if (!v) return Err(v.error());
    g.webviews = std::move(*v);
    if (auto it = j.find("scope"); it != j.end() && !it->is_null()) {
        auto s = read_scope(*it, "scope");
        if (!s) return Err(s.error());
        g.scope = std::move(*s);
    }
    return g;
}

bool entry_matches(const json& entry, std::string_view key, std::string_view value) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return false;
    // Recompiled on every check. A pattern that fails to compile, or a field that is absent or not
    // a string, never matches.
    auto g = Glob::compile(it->get<std::string>());
    return g && g->matches(value);
}

}  // namespace

Result<Capability> Capability::parse(std::string_view text) {
    // Parses without exceptions: malformed text comes back as a discarded value.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Err("capability is not a JSON object");
    Capability cap;
    auto grants = doc.find("grants");
    if (grants == doc.end() || !grants->is_array()) return Err("capability has no list of grants");
    for (const auto& entry : *grants) {
        if (!entry.is_object()) return Err("capability grants must be objects");
        auto cmds = entry.find("commands");
        // An empty commands list is refused, as is a missing one.
        if (cmds == entry.end() || !cmds->is_array() || cmds->empty())
            return Err("capability grant without commands");
        auto g = read_grant(entry);
        if (!g) return Err("capability grant: " + g.error());
        for (const auto& c : *cmds) {
            if (!c.is_string() || !split_plugin_key(c.get<std::string>()))
                return Err("capability command keys look like plugin:<family>|<command>: " + c.dump());
            // Each command gets its own copy of the grant, and a key listed in several grants
            // gathers all of them.
            cap.allowed[c.get<std::string>()].push_back(*g);
        }
    }
    if (auto d = doc.find("deny"); d != doc.end() && !d->is_null()) {
        if (!d->is_array()) return Err("capability deny must be a list");
        for (const auto& c : *d) {
            if (!c.is_string()) return Err("capability deny must be a list of command keys");
            cap.denied.insert(c.get<std::string>());
        }
    }
    if (auto gs = doc.find("globalScopes"); gs != doc.end() && !gs->is_null()) {
        if (!gs->is_object()) return Err("capability globalScopes must be an object");
        for (const auto& [family, s] : gs->items()) {
            auto scope = read_scope(s, "globalScopes." + family);
            if (!scope) return Err(scope.error());
            cap.global_scopes.emplace(family, std::move(*scope));
        }
    }
    return cap;
}

std::size_t Capability::grant_count() const {
    std::size_t n = 0;
    for (const auto& [k, v] : allowed) n += v.size();
    return n;
}

std::optional<std::pair<std::string_view, std::string_view>> split_plugin_key(std::string_view key) {
    if (!is_plugin_command(key)) return std::nullopt;
    // Drops the seven characters of the "plugin:" prefix. For example, "plugin:fs|read" gives
    // ("fs", "read").
    key.remove_prefix(7);
    auto bar = key.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
    // A second bar is refused, so the command part never contains one.
    if (key.find('|', bar + 1) != std::string_view::npos) return std::nullopt;
    return std::pair{key.substr(0, bar), key.substr(bar + 1)};
}

Result<Access> check_access(const Capability& cap, std::string_view key, const Caller& caller) {
    const auto refused = [&] { return Err("Command " + std::string(key) + " not allowed by ACL"); };
    auto parts = split_plugin_key(key);
    // Denial wins over any grant for the same key, and a malformed key is refused before lookup.
    if (!parts || cap.denied.count(key)) return refused();
    auto it = cap.allowed.find(key);
    if (it == cap.allowed.end()) return refused();

    Access access;
    bool any = false;
    for (const auto& g : it->second) {
        // A local grant serves only local callers. A remote grant serves only non-local callers
        // whose URL matches one of its globs.
        bool context_ok = g.local ? caller.local : false;
        if (!g.local && !caller.local) {
            for (const auto& u : g.remote_urls)
                if (u.matches(caller.url)) context_ok = true;
        }
        if (!context_ok) continue;
        // A match on either the window or the webview label is enough.
        bool label_ok = false;
        for (const auto& w : g.windows)
            if (w.matches(caller.window_label)) label_ok = true;
        for (const auto& w : g.webviews)
            if (w.matches(caller.webview_label)) label_ok = true;
        if (!label_ok) continue;
        any = true;
        // Scopes of every matching grant are collected. A matching grant without a scope adds
        // nothing but still permits the call.
        if (g.scope) access.scopes.push_back(*g.scope);
    }
    if (!any) return refused();
    // The global scope is chosen by the family part of the key, for example "fs" for
    // "plugin:fs|read".
    if (auto gs = cap.global_scopes.find(parts->first); gs != cap.global_scopes.end()) access.global = gs->second;
    return access;
}

bool scope_allows(const std::vector<Scope>& scopes, std::string_view key, std::string_view value) {
    bool allowed = false;
    // A deny match in any scope refuses at once, even if an earlier scope allowed the value.
    // Having no scopes, or no allow match, also refuses.
    for (const auto& s : scopes) {
        for (const auto& e : s.deny)
            if (entry_matches(e, key, value)) return false;
        for (const auto& e : s.allow)
            if (entry_matches(e, key, value)) allowed = true;
    }
    return allowed;
}

}  // namespace sorvel::fw
