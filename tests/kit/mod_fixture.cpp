/*
 * Builds the JSON texts the launcher reads and routes the files themselves. Each entry's digest is
 * the listed text when one is given, else hex_digest of the content: SHA-1 for the index and
 * SHA-256 for the manifest.
 */
#include "kit/mod_fixture.hpp"

#include <nlohmann/json.hpp>

#include "common/digest.hpp"

namespace sorvel::testkit {

std::string mod_index_json(const std::vector<ListedMod>& mods) {
    // ordered_json keeps keys in insertion order, so the text is stable and follows the order of
    // mods.
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& m : mods) {
        nlohmann::ordered_json e;
        e["name"] = m.name;
        // With unlisted_digest the entry has only a name. module_manifest_json ignores that flag.
        if (!m.unlisted_digest) e["checksum"] = m.listed ? *m.listed : hex_digest(m.content, DigestKind::sha1);
        entries.push_back(std::move(e));
    }
    nlohmann::ordered_json doc;
    doc["built_at"] = "2024-05-01T12:00:00Z";
    doc["entries"] = std::move(entries);
    return doc.dump();
}

std::string module_manifest_json(const std::vector<ListedMod>& modules) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& m : modules) doc[m.name] = m.listed ? *m.listed : hex_digest(m.content, DigestKind::sha256);
    return doc.dump();
}

void serve_files(HttpServer& server, const std::string& mount, const std::vector<ListedMod>& files) {
    for (const auto& f : files) {
        Reply r;
        r.body = f.content;
        server.route(mount + "/" + f.name, std::move(r));
    }
}

}  // namespace sorvel::testkit
