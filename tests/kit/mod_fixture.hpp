#pragma once
// A game server's mods and the RuzEvu modules as the launcher reads them:
// index.json (names with SHA-1), modules.json (names with SHA-256) and the
// files themselves, served from the test HTTP server.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/http_server.hpp"

namespace sorvel::testkit {

struct ListedMod {
    std::string name;
    std::string content;
    // The digest text the list gives; nullopt: the file's own (lower case).
    std::optional<std::string> listed;
    bool unlisted_digest = false;  // index.json: no checksum at all

    ListedMod(std::string n, std::string c, std::optional<std::string> l = std::nullopt, bool unlisted = false)
        : name(std::move(n)), content(std::move(c)), listed(std::move(l)), unlisted_digest(unlisted) {}
};

// {"built_at":"...","entries":[{"name":..,"checksum":..},...]}
std::string mod_index_json(const std::vector<ListedMod>& mods);
// {"<name>":"<sha-256>",...}
std::string module_manifest_json(const std::vector<ListedMod>& modules);

// Routes mount + "/" + name to each content (200, with its length).
void serve_files(HttpServer& server, const std::string& mount, const std::vector<ListedMod>& files);

}  // namespace sorvel::testkit
