#pragma once
// Access check of plug-in commands: which page, in which window, may call
// which "plugin:<family>|<command>" key, and with which scopes.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/glob.hpp"

namespace sorvel::fw {

// Entries are objects with one key, e.g. {"url": "<glob>"} or {"path": "<glob>"}.
struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct Grant {
    bool local = true;                // the application's own page
    std::vector<Glob> remote_urls;    // pages elsewhere, when not local
    std::vector<Glob> windows;        // window label patterns
    std::vector<Glob> webviews;       // webview label patterns
    std::optional<Scope> scope;       // command scope
};

struct Capability {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::set<std::string, std::less<>> denied;
    std::map<std::string, Scope, std::less<>> global_scopes;  // by family

    // Reads the resolved capability document (see the launcher's built-in one).
    static Result<Capability> parse(std::string_view json_text);
    std::size_t grant_count() const;
};

struct Caller {
    std::string_view window_label;
    std::string_view webview_label;
    bool local = false;     // the page is the application's own
    std::string_view url;   // the page's address
};

// What a granted call may touch: the command scopes of the grants that
// matched, and the family's global scope.
struct Access {
    std::vector<Scope> scopes;
    std::optional<Scope> global;
};

inline bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }

// "plugin:dialog|open" -> {"dialog", "open"}; nothing when not of that form.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_key(std::string_view key);

// Refuses with "Command <key> not allowed by ACL".
Result<Access> check_access(const Capability& cap, std::string_view key, const Caller& caller);

// True when `value` matches an allow entry of `key` in some scope and no
// deny entry in any of them.
bool scope_allows(const std::vector<Scope>& scopes, std::string_view key, std::string_view value);

}  // namespace sorvel::fw
