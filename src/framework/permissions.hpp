#pragma once
// Plug-in permission manifests and the resolution of a capability's
// permission names into the resolved form the access check reads
// (Capability::parse). Used by the build (tools/resolve_capability.cpp);
// nothing here runs at start-up.
//
// A manifest source (config/permissions/*.json) gives a family:
//   "family":      e.g. "core:window" or "fs"; its commands are keyed
//                  "plugin:<family without core:>|<command>"
//   "commands":    each command c gets allow-<c> (allowing c) and deny-<c>
//                  (denying c), with every "_" in c written "-"
//   "permissions": further permissions, and exceptions to that rule (an
//                  entry replaces the rule's permission of the same name):
//                  {"allow": [commands], "deny": [commands], "scope": {"allow": [entries], "deny": [entries]}}
//   "sets":        set name -> member names
//   "baseDirectories" and "perBaseDirectory": permissions and sets written
//                  once with "{dir}" in their names and "{var}" in scope
//                  entries, made for every base directory; an entry holding
//                  "{var}" is repeated for each of the directory's variables
//   "default":     the members of the family's set "default"
// A member name without a family is of the same family; "core:path:default"
// names another family's member.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace sorvel::fw {

struct ScopeEntries {
    std::vector<nlohmann::json> allow;  // objects such as {"path": "<glob>"} or {"url": "<glob>"}
    std::vector<nlohmann::json> deny;
    bool empty() const { return allow.empty() && deny.empty(); }
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;  // command names
    std::vector<std::string> deny;
    std::optional<ScopeEntries> scope;
};

struct PermissionSet {
    std::string identifier;
    std::vector<std::string> members;
};

struct Manifest {
    std::string family;
    PermissionSet default_set;  // identifier "default"
    std::map<std::string, Permission, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> sets;
};

using Manifests = std::map<std::string, Manifest, std::less<>>;

// One manifest source, with the identifier rule and the per-directory
// templates applied. Members are not checked here (see check_manifests).
Result<Manifest> read_manifest(std::string_view json_text);

// Adds one manifest; a family given twice is refused.
Status add_manifest(Manifests& all, Manifest m);

// Every set member and default member names an existing permission or set,
// and no set contains itself.
Status check_manifests(const Manifests& all);

// Every *.json file of a folder, read, added and checked.
Result<Manifests> read_manifest_dir(const std::string& dir);

// "core:window:allow-close" -> {"core:window", "allow-close"}.
std::optional<std::pair<std::string_view, std::string_view>> split_permission_name(std::string_view name);

// The family as it appears in command keys: "core:window" -> "window".
std::string_view key_family(std::string_view family);

struct ResolvedPermission {
    std::string family;
    const Permission* permission;
};

// The permissions a name stands for, sets expanded in member order, each
// once. `family` is the family of the set the name appears in (empty at the
// top, where names must carry their family).
Result<std::vector<ResolvedPermission>> expand_permission(const Manifests& all, std::string_view name,
                                                          std::string_view family = {});

// Resolves a capability source:
//   {"context": "local" | {"remote": [...]}, "windows": [...], "webviews": [...],
//    "permissions": ["family:name" | {"identifier": "family:name", "allow": [...], "deny": [...]}]}
// A permission's commands are granted with its scope (and the entry's own
// allow/deny) as the command scope; a permission without commands adds its
// scope to the family's global scope. The result is the document
// Capability::parse reads; it keeps no permission names.
Result<nlohmann::ordered_json> resolve_capability(const Manifests& all, std::string_view capability_source);

}  // namespace sorvel::fw
