/*
 * Turns JSON permission manifests into Manifest records and resolves a capability's permission
 * names into grants, denials and global scopes. read_manifest parses one source. It derives
 * allow-/deny- permissions from the commands, overlays explicit permissions (including those
 * instantiated from per-base-directory templates), then adds sets and the default set.
 * read_manifest_dir reads a folder in sorted order and runs check_manifests only after all files
 * are added. Expander walks names recursively, once each, and detects cycles. resolve_capability
 * runs it for each capability entry and builds the ordered output document.
 */
#include "framework/permissions.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace sorvel::fw {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string dashed(std::string_view command) {
    std::string id(command);
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

// The search resumes just past the inserted text, so a `to` that contains `from` is not expanded
// again. Replacing "{dir}" with "x{dir}" in "{dir}" gives "x{dir}".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// A null value (key absent) gives an empty list. Any other value must be an array of non-empty
// strings, and one bad element fails the whole list.
Result<std::vector<std::string>> texts(const json& j, const std::string& what) {
    std::vector<std::string> out;
    if (j.is_null()) return out;
    if (!j.is_array()) return Err(what + " must be a list of texts");
    for (const auto& e : j) {
        if (!e.is_string() || e.get_ref<const std::string&>().empty()) return Err(what + " must be a list of texts");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Each entry is kept whole. It must be an object with exactly one key whose value is a string, and
// the key's name itself is not checked.
Result<std::vector<json>> scope_entries(const json& j, const std::string& what) {
    std::vector<json> out;
    if (j.is_null()) return out;
    if (!j.is_array()) return Err(what + " must be a list");
    for (const auto& e : j) {
        if (!e.is_object() || e.size() != 1 || !e.begin()->is_string())
            return Err(what + " entries must be objects with one text, such as {\"path\": \"$HOME/*\"}");
        out.push_back(e);
    }
    return out;
}

// Keys other than allow and deny are ignored, which lets resolve_capability pass a whole
// {"identifier": ...} entry. A missing side becomes an empty list.
Result<ScopeEntries> read_scope(const json& j, const std::string& what) {
    if (!j.is_object()) return Err(what + " must be an object");
    ScopeEntries s;
    auto allow = scope_entries(j.value("allow", json()), what + ".allow");
    if (!allow) return Err(allow.error());
    auto deny = scope_entries(j.value("deny", json()), what + ".deny");
    if (!deny) return Err(deny.error());
    s.allow = std::move(*allow);
    s.deny = std::move(*deny);
    return s;
}

Result<Permission> read_permission(const std::string& id, const json& j) {
    const std::string what = "permission `" + id + "`";
    if (!j.is_object()) return Err(what + " must be an object");
    Permission p{id, {}, {}, std::nullopt};
    auto allow = texts(j.value("allow", json()), what + ".allow");
    if (!allow) return Err(allow.error());
    auto deny = texts(j.value("deny", json()), what + ".deny");
    if (!deny) return Err(deny.error());
    p.allow = std::move(*allow);
    p.deny = std::move(*deny);
    // An absent or null scope leaves p.scope empty; any other value must be an object.
    if (auto s = j.find("scope"); s != j.end() && !s->is_null()) {
        auto scope = read_scope(*s, what + ".scope");
        if (!scope) return Err(scope.error());
        p.scope = std::move(*scope);
    }
    return p;
}

// All groups feed the same map. A set id therefore may not repeat an earlier set id from any
// group, nor any permission id, since sets are added after all permissions. Members are not
// resolved here.
Status add_sets(Manifest& m, const json& sets, const std::string& what) {
    if (sets.is_null()) return {};
    if (!sets.is_object()) return Err(what + " must be an object");
    for (const auto& [id, members] : sets.items()) {
        auto list = texts(members, "set `" + id + "`");
        if (!list) return Err(list.error());
        if (m.permissions.count(id) || !m.sets.emplace(id, PermissionSet{id, std::move(*list)}).second)
            return Err("`" + id + "` is named twice");
    }
    return {};
}

// The per-directory templates, made for one base directory.
json instantiate(const json& templ, const std::string& dir, const std::vector<std::string>& vars) {
    // Only "permissions" and "sets" are used, and a non-object one is skipped. {dir} is replaced
    // in permission ids, set ids and string set members, never inside bodies. {var} is replaced
    // only inside scope entries.
    json out = json::object();
    const auto name = [&](std::string s) {
        replace_all(s, "{dir}", dir);
        return s;
    };
    if (auto perms = templ.find("permissions"); perms != templ.end() && perms->is_object()) {
        json& p = out["permissions"] = json::object();
        for (const auto& [id, body] : perms->items()) {
            json made = body;
            if (auto scope = made.find("scope"); scope != made.end() && scope->is_object()) {
                for (const char* side : {"allow", "deny"}) {
                    auto list = scope->find(side);
                    if (list == scope->end() || !list->is_array()) continue;
                    json expanded = json::array();
                    for (const auto& entry : *list) {
                        const bool per_var = entry.is_object() && entry.size() == 1 && entry.begin()->is_string() &&
                                             entry.begin()->get_ref<const std::string&>().find("{var}") != std::string::npos;
                        if (!per_var) {
                            expanded.push_back(entry);
                            continue;
                        }
                        for (const auto& v : vars) {
                            std::string value = entry.begin()->get<std::string>();
                            replace_all(value, "{var}", v);
                            expanded.push_back({{entry.begin().key(), value}});
                        }
                    }
                    *list = std::move(expanded);
                }
            }
            p[name(id)] = std::move(made);
        }
    }
    if (auto sets = templ.find("sets"); sets != templ.end() && sets->is_object()) {
        json& s = out["sets"] = json::object();
        for (const auto& [id, members] : sets->items()) {
            json list = json::array();
            // Members that are not an array give an empty list. Non-string members pass through
            // unchanged, and texts() rejects them later.
            if (members.is_array())
                for (const auto& mem : members) list.push_back(mem.is_string() ? json(name(mem.get<std::string>())) : mem);
            s[name(id)] = std::move(list);
        }
    }
    return out;
}

// A name as found in a set of `family`: {family, member}.
std::optional<std::pair<std::string, std::string>> member_of(std::string_view name, std::string_view family) {
    // A name without ':' belongs to the enclosing set's family, and at the top (empty family) it
    // is refused. A name with ':' is split by split_permission_name.
    if (name.find(':') == std::string_view::npos) {
        if (family.empty()) return std::nullopt;
        return std::pair{std::string(family), std::string(name)};
    }
    auto parts = split_permission_name(name);
    if (!parts) return std::nullopt;
    return std::pair{std::string(parts->first), std::string(parts->second)};
}

// One expansion run. `out` holds permissions in first-reached order, `seen` makes each one appear
// once, and `open` is the current chain of sets, used to find cycles.
struct Expander {
    const Manifests& all;
    std::vector<ResolvedPermission> out;
    std::set<std::pair<std::string, std::string>> seen;  // permissions already taken
    std::vector<std::string> open;                       // sets being expanded

    Status expand(std::string_view name, std::string_view family) {
        auto ref = member_of(name, family);
        if (!ref) return Err("`" + std::string(name) + "` does not name a family and a permission");
        const std::string full = ref->first + ":" + ref->second;
        auto m = all.find(ref->first);
        if (m == all.end()) return Err("unknown permission family `" + ref->first + "` in `" + full + "`");
        // Permissions are looked up before sets. A permission reached again is skipped, and the
        // stored pointer refers into `all`.
        if (auto p = m->second.permissions.find(ref->second); p != m->second.permissions.end()) {
            if (seen.insert(*ref).second) out.push_back({ref->first, &p->second});
            return {};
        }
        const PermissionSet* set = nullptr;
        // "default" always means the family's default set, which read_manifest keeps out of both
        // maps.
        if (ref->second == "default") {
            set = &m->second.default_set;
        } else if (auto s = m->second.sets.find(ref->second); s != m->second.sets.end()) {
            set = &s->second;
        }
        if (!set) return Err("`" + full + "` is no permission or set of `" + ref->first + "`");
        // Only the current chain is checked, so a set reached again on another branch is fine. A
        // set containing itself through other sets is refused.
        if (std::find(open.begin(), open.end(), full) != open.end())
            return Err("permission set `" + full + "` contains itself");
        open.push_back(full);
        // Members are expanded with this set's family, so unqualified members stay in it. The
        // first failing member aborts the run.
        for (const auto& member : set->members) {
            auto st = expand(member, ref->first);
            if (!st) return st;
        }
        open.pop_back();
        return {};
    }
};

void append(ScopeEntries& to, const ScopeEntries& from) {
    to.allow.insert(to.allow.end(), from.allow.begin(), from.allow.end());
    to.deny.insert(to.deny.end(), from.deny.begin(), from.deny.end());
}

// ordered_json keeps allow before deny in the output.
ojson scope_json(const ScopeEntries& s) {
    ojson allow = ojson::array(), deny = ojson::array();
    for (const auto& e : s.allow) allow.push_back(ojson(e));
    for (const auto& e : s.deny) deny.push_back(ojson(e));
    return {{"allow", allow}, {"deny", deny}};
}

}  // namespace

// Splitting at the last colon lets the family itself hold colons. A name with no colon, or with an
// empty family or member (":x", "x:"), gives nothing.
std::optional<std::pair<std::string_view, std::string_view>> split_permission_name(std::string_view name) {
    auto colon = name.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return std::nullopt;
    return std::pair{name.substr(0, colon), name.substr(colon + 1)};
}

// Only a leading "core:" (five characters) is removed; other families come back whole.
std::string_view key_family(std::string_view family) {
    if (family.starts_with("core:")) family.remove_prefix(5);
    return family;
}

Result<Manifest> read_manifest(std::string_view text) {
    // Parsing without exceptions: invalid JSON gives a discarded value, which is checked next.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Err("manifest is not a JSON object");
    auto family = doc.find("family");
    if (family == doc.end() || !family->is_string() || family->get_ref<const std::string&>().empty())
        return Err("manifest without a family");
    Manifest m;
    m.family = family->get<std::string>();
    const auto fail = [&](const std::string& e) { return Err(m.family + ": " + e); };

    auto commands = texts(doc.value("commands", json()), "commands");
    if (!commands) return fail(commands.error());
    for (const auto& c : *commands) {
        // '|' is refused because command keys use it to separate family and command.
        if (c.find('|') != std::string::npos) return fail("command `" + c + "` holds a |");
        // For "set_title" this makes allow-set-title and deny-set-title. Two commands that dash
        // alike, such as a_b and a-b, fail as made twice.
        for (auto [prefix, allow] : {std::pair{"allow-", true}, std::pair{"deny-", false}}) {
            Permission p{prefix + dashed(c), {}, {}, std::nullopt};
            (allow ? p.allow : p.deny).push_back(c);
            if (!m.permissions.emplace(p.identifier, p).second) return fail("`" + p.identifier + "` is made twice");
        }
    }
    // Explicit permissions: new ones, or exceptions that replace the rule's.
    std::vector<json> groups = {doc.value("permissions", json())};
    // Index 0 of both lists is the top level, followed by one entry per base directory in list
    // order.
    std::vector<json> set_groups = {doc.value("sets", json())};
    // A baseDirectories list without perBaseDirectory is not read.
    if (auto per_dir = doc.find("perBaseDirectory"); per_dir != doc.end()) {
        auto dirs = doc.find("baseDirectories");
        if (dirs == doc.end() || !dirs->is_array()) return fail("perBaseDirectory needs a list of baseDirectories");
        for (const auto& d : *dirs) {
            if (!d.is_object() || !d.value("name", json()).is_string()) return fail("base directories need a name");
            auto vars = texts(d.value("variables", json()), "variables of " + d["name"].get<std::string>());
            if (!vars) return fail(vars.error());
            json made = instantiate(*per_dir, d["name"].get<std::string>(), *vars);
            groups.push_back(made.value("permissions", json()));
            set_groups.push_back(made.value("sets", json()));
        }
    }
    // Only explicit ids are tracked, so an explicit permission may replace a command-derived one.
    // A template id without {dir} clashes when made for two directories.
    std::set<std::string> explicit_ids;
    for (const auto& group : groups) {
        if (group.is_null()) continue;
        if (!group.is_object()) return fail("permissions must be an object");
        for (const auto& [id, body] : group.items()) {
            if (!explicit_ids.insert(id).second) return fail("`" + id + "` is named twice");
            auto p = read_permission(id, body);
            if (!p) return fail(p.error());
            m.permissions[id] = std::move(*p);
        }
    }
    for (const auto& group : set_groups) {
        auto st = add_sets(m, group, "sets");
        if (!st) return fail(st.error());
    }
    auto def = texts(doc.value("default", json()), "default");
    if (!def) return fail(def.error());
    // A missing "default" key gives an empty default set. The name is reserved so Expander's
    // "default" lookup is never shadowed.
    if (m.permissions.count("default") || m.sets.count("default")) return fail("`default` is the family's own set");
    m.default_set = {"default", std::move(*def)};
    return m;
}

// The family is copied first because m is moved into the map.
Status add_manifest(Manifests& all, Manifest m) {
    const std::string family = m.family;
    if (!all.emplace(family, std::move(m)).second) return Err("family `" + family + "` has two manifests");
    return {};
}

// Each family's default set and every named set are expanded from scratch with a fresh Expander.
// The first failure is reported with its family and set.
Status check_manifests(const Manifests& all) {
    for (const auto& [family, m] : all) {
        std::vector<const PermissionSet*> sets = {&m.default_set};
        for (const auto& [id, s] : m.sets) sets.push_back(&s);
        for (const PermissionSet* s : sets) {
            Expander e{all, {}, {}, {}};
            auto st = e.expand(family + ":" + s->identifier, family);
            if (!st) return Err(family + ": set `" + s->identifier + "`: " + st.error());
        }
    }
    return {};
}

Result<Manifests> read_manifest_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code form does not throw on open. A failure leaves ec set and the loop empty.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".json") files.push_back(e.path());
    if (ec) return Err("cannot list " + dir + ": " + ec.message());
    // Sorting fixes the reading order, so the same file is named in a duplicate-family error on
    // every run.
    std::sort(files.begin(), files.end());
    Manifests all;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) return Err("cannot read " + f.string());
        std::stringstream text;
        text << in.rdbuf();
        auto m = read_manifest(text.str());
        if (!m) return Err(f.filename().string() + ": " + m.error());
        auto st = add_manifest(all, std::move(*m));
        if (!st) return Err(f.filename().string() + ": " + st.error());
    }
    // The check waits until every file is added, because sets may name families read later.
    if (auto st = check_manifests(all); !st) return Err(st.error());
    return all;
}

// A fresh Expander is used, so deduplication covers only this one name.
Result<std::vector<ResolvedPermission>> expand_permission(const Manifests& all, std::string_view name,
                                                          std::string_view family) {
    Expander e{all, {}, {}, {}};
    auto st = e.expand(name, family);
    if (!st) return Err(st.error());
    return std::move(e.out);
}

Result<ojson> resolve_capability(const Manifests& all, std::string_view source) {
    json doc = json::parse(source, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Err("capability is not a JSON object");
    const auto fail = [](const std::string& e) { return Err("capability: " + e); };

    // "context" defaults to "local". windows and webviews default to empty arrays and are copied
    // into every grant.
    ojson context = doc.contains("context") ? ojson(doc["context"]) : ojson("local");
    ojson windows = ojson(doc.value("windows", json::array()));
    ojson webviews = ojson(doc.value("webviews", json::array()));
    auto perms = doc.find("permissions");
    if (perms == doc.end() || !perms->is_array()) return fail("no list of permissions");

    ojson grants = ojson::array();
    ojson denied = ojson::array();
    std::map<std::string, ScopeEntries> global;  // by key family, in name order
    std::set<std::string> denied_seen;
    std::set<std::pair<std::string, std::string>> granted;  // permissions taken without a scope of their own

    for (const auto& entry : *perms) {
        std::string name;
        ScopeEntries inline_scope;
        // An entry is a bare name or an object with a string identifier. The object's allow/deny
        // become an inline scope added to each permission the name expands to.
        if (entry.is_string()) {
            name = entry.get<std::string>();
        } else if (entry.is_object() && entry.value("identifier", json()).is_string()) {
            name = entry["identifier"].get<std::string>();
            auto s = read_scope(entry, "scope of `" + name + "`");
            if (!s) return fail(s.error());
            inline_scope = std::move(*s);
        } else {
            return fail("permissions are names or {\"identifier\": ...} objects");
        }
        // Top-level names get no default family, so the family part is checked here.
        if (!split_permission_name(name)) return fail("`" + name + "` does not name a family and a permission");
        auto resolved = expand_permission(all, name);
        if (!resolved) return fail(resolved.error());

        // Only bare entries are recorded in `granted`, so an entry with an inline scope always
        // yields its own grant.
        for (const auto& [family, p] : *resolved) {
            // The same permission named twice grants once.
            if (inline_scope.empty() && !granted.insert({family, p->identifier}).second) continue;
            // The permission's own scope comes first, then the entry's: allow [A] plus inline
            // allow [B] gives [A, B].
            ScopeEntries scope = p->scope.value_or(ScopeEntries{});
            append(scope, inline_scope);
            const std::string kf(key_family(family));
            // A permission without commands only adds its scope to the family's global scope. An
            // empty scope adds nothing and creates no key.
            if (p->allow.empty() && p->deny.empty()) {
                if (!scope.empty()) append(global[kf], scope);
                continue;
            }
            // A family "core:window" denying "close" gives "plugin:window|close". Each key is
            // listed once per capability.
            for (const auto& c : p->deny) {
                const std::string key = "plugin:" + kf + "|" + c;
                if (denied_seen.insert(key).second) denied.push_back(key);
            }
            if (p->allow.empty()) continue;
            ojson commands = ojson::array();
            for (const auto& c : p->allow) commands.push_back("plugin:" + kf + "|" + c);
            // webviews and scope are added only when non-empty.
            ojson grant = {{"context", context}, {"windows", windows}};
            if (!webviews.empty()) grant["webviews"] = webviews;
            grant["commands"] = std::move(commands);
            if (!scope.empty()) grant["scope"] = scope_json(scope);
            grants.push_back(std::move(grant));
        }
    }
    ojson scopes = ojson::object();
    // The families come out in name order because `global` is a std::map.
    for (const auto& [family, s] : global) scopes[family] = scope_json(s);
    return ojson{{"grants", grants}, {"deny", denied}, {"globalScopes", scopes}};
}

}  // namespace sorvel::fw
