// verify_game_files: the checksum list of the unpacked tree against the
// installed files.
#include "downloader/verify_repair.hpp"

#include <sys/stat.h>

#include <cstdint>

#include "common/digest.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "downloader/checksum_list.hpp"
#include "downloader/cdn_client.hpp"
#include "downloader/download_limits.hpp"
#include "downloader/events.hpp"

namespace sorvel {
namespace {

// Packs one progress report. index and total are list positions, and corrupted is the number of
// bad files found so far.
VerifyEvent verify_event(std::string status, std::string current, uint32_t index, uint32_t total, uint32_t corrupted) {
    VerifyEvent ev;
    ev.status = std::move(status);
    ev.current_file = std::move(current);
    ev.current_index = index;
    ev.total_files = total;
    ev.corrupted_count = corrupted;
    return ev;
}

// Whether the listed file is intact: it exists (links followed), can be
// hashed, and its SHA-1 matches the expected digest in any letter case.
bool intact(const std::string& local, std::string_view expected) {
    struct stat st;
    // A file that cannot be stat'ed counts as bad without any attempt to hash it.
    if (::stat(local.c_str(), &st) != 0) return false;
    auto digest = sha1_file(std::filesystem::path(local));
    // A hashing error also marks the file bad rather than failing the whole check.
    return digest.ok() && iequals(*digest, expected);
}

}  // namespace

Result<std::vector<std::string>> verify_package(AppHandle& app, const http::Client& client, const std::string& label,
                                                const std::string& base, const std::filesystem::path& game) {
    http::Request req;
    req.url = base + "/unpacked/checksums.dat";
    req.max_body_bytes = kMaxChecksumListBytes;
    auto resp = client.send(req);
    if (!resp.ok()) return Err("Failed to fetch checksums.dat for " + label + ": " + resp.error());
    std::vector<std::string> bad;
    // A non-success HTTP status is not an error here: it yields an empty list, so no file is
    // reported bad.
    if (!resp->success()) return bad;
    auto text = resp->text();
    if (!text.ok()) return Err("Failed to read checksums.dat: " + text.error());
    resp->body = std::string();  // the decoded copy is all that is needed
    // Lines are counted before they are split, so an overlong list is refused before the line
    // vector is built.
    if (checksum_line_count(*text) > kMaxChecksumListLines)
        return Err("Failed to read checksums.dat: the list has more than " + std::to_string(kMaxChecksumListLines) +
                   " lines");

    const auto lines = checksum_lines(*text);
    // total counts every line, but counter advances only for lines that parse, so the last index
    // can stay below total.
    const auto total = static_cast<uint32_t>(lines.size());
    uint32_t counter = 0;
    for (auto line : lines) {
        auto entry = parse_checksum_line(line);
        if (!entry) continue;
        ++counter;
        emit_verify(app, verify_event("scanning", "[" + label + "] " + entry->path, counter, total,
                                      static_cast<uint32_t>(bad.size())));
        // A path that safe_join_text rejects is reported bad, the same as a missing or differing
        // file.
        auto local = safe_join_text(game.native(), entry->path);
        if (!local.ok() || !intact(*local, entry->digest)) bad.push_back(std::move(entry->path));
    }
    return bad;
}

Result<std::vector<std::string>> verify_game_files(AppHandle& app, const std::string& cdn_url,
                                                   const std::string& game_path) {
    auto client = build_cdn_client();
    if (!client.ok()) return Err(client.error());
    const std::string base = trim_trailing_slashes(cdn_url);
    // The opening event carries zeros for index, total and count. completed is sent only when a
    // list comes back, not on error.
    emit_verify(app, verify_event("scanning", "Verifying...", 0, 0, 0));
    auto bad = verify_package(app, **client, "Game", base, game_path);
    if (!bad.ok()) return bad;
    emit_verify(app, verify_event("completed", "", 0, 0, static_cast<uint32_t>(bad->size())));
    return bad;
}

}  // namespace sorvel
