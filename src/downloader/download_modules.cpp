/*
 * Fetches modules.json from the CDN and parses it into a map of module name to digest. It checks
 * every listed module in the game folder on one blocking job, then hands only the modules that
 * need fetching to fetch_listed_files. Progress goes out as one "verifying" count per module, then
 * the reporter's "downloading" events, then one "completed" event. An empty manifest, or a plan
 * with nothing to fetch, ends the run without error. Fetch errors are joined with "; " into the
 * run's error text.
 */
#include "downloader/download_modules.hpp"

#include <sys/stat.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json_record.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "downloader/cdn_client.hpp"
#include "downloader/events.hpp"
#include "downloader/folder_bounds.hpp"
#include "downloader/listed_fetch.hpp"

namespace sorvel {

namespace fs = std::filesystem;

namespace {

// Checks every module in the map's order and says what to fetch; reports
// after each check.
std::vector<ListedFile> plan_fetches(AppHandle& app, const std::map<std::string, std::string>& manifest,
                                     const fs::path& game, const std::string& base) {
    std::vector<ListedFile> to_fetch;
    const auto n = static_cast<uint32_t>(manifest.size());
    uint32_t k = 0;
    for (const auto& [name, digest] : manifest) {
        ListedFile f;
        f.name = name;
        bool fetch = true;
        // A refused name still joins the list with its refusal text, so the fetch phase reports it
        // as an error instead of dropping it.
        auto dest = listed_file_path(game, name);
        if (!dest.ok()) {
            f.refusal = name + ": refused: " + dest.error();
        } else {
            try {
                fetch = module_needs_download(*dest, digest);
            } catch (...) {
                fetch = true;  // a check that broke counts as a module to fetch
            }
            f.dest = *dest;
            // The name is percent-encoded for the URL path, so "dir/a b.dll" is requested as
            // "dir/a%20b.dll".
            f.url = base + "/launcher-modules/" + url_path_text(name);
            f.expected_digest = digest;
        }
        if (fetch) to_fetch.push_back(std::move(f));
        // k counts every module, fetched or not, so the last event reads n/n.
        ++k;
        emit_download(app, step_event("verifying", "Checking RuzEvu modules... " + std::to_string(k) + "/" + std::to_string(n),
                                 k, n));
        // Yielding between checks lets other tasks run while a long manifest is hashed.
        rt::yield_now();
    }
    return to_fetch;
}

}  // namespace

Result<std::map<std::string, std::string>> parse_module_manifest(std::string_view text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        std::string why = e.what();
        // "[json.exception.parse_error.101] parse error at ..." -> from "parse error"
        if (auto at = why.find("] "); at != std::string::npos) why.erase(0, at + 2);
        return Err(why);
    }
    // Only a top-level object is accepted; an array or a bare string gives a type error naming the
    // expected "a map".
    if (!doc.is_object()) return Err(json_type_error(doc, "a map"));
    std::map<std::string, std::string> out;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.value().is_string()) return Err(json_type_error(it.value(), "a string"));
        // std::map keeps the names sorted, which is the order plan_fetches checks them in.
        out[it.key()] = it.value().get<std::string>();
    }
    return out;
}

bool module_needs_download(const fs::path& file, const std::string& digest) {
    struct stat st;
    // A missing file is reported as needing a download before any hashing is tried.
    if (::stat(file.c_str(), &st) != 0) return true;
    auto got = hex_digest_file(file, DigestKind::sha256);
    // This comparison is case-sensitive, while fetch_listed_file compares the received digest
    // ignoring case.
    return !got.ok() || *got != digest;
}

Status download_ruzevu_modules(AppHandle& app, const std::string& game_path, const std::string& ruzevu_cdn) {
    auto client = build_cdn_client();
    if (!client.ok()) return Err(client.error());
    const std::string base = trim_trailing_slashes(ruzevu_cdn);

    auto resp = (*client)->get(base + "/launcher-modules/modules.json", http::kMaxRecordAnswerBytes);
    if (!resp.ok()) return Err("Failed to fetch modules.json: " + resp.error());
    if (!resp->success()) return Err("modules.json returned HTTP " + resp->status_text());
    auto text = resp->text();
    if (!text.ok()) return Err(text.error());
    auto manifest = parse_module_manifest(*text);
    if (!manifest.ok()) return Err("Failed to parse modules.json: " + manifest.error());
    // An empty manifest returns success and sends no event.
    if (manifest->empty()) return {};

    const fs::path game(game_path);
    const auto n = static_cast<uint32_t>(manifest->size());
    emit_download(app, step_event("verifying", "Checking RuzEvu modules...", 0, n));

    // One job on the blocking pool runs the checks one at a time.
    auto planned = rt::spawn_blocking([&] { return plan_fetches(app, *manifest, game, base); }).join();
    if (!planned.ok()) return Err(planned.error());
    std::vector<ListedFile>& to_fetch = *planned;
    if (to_fetch.empty()) {
        emit_download(app, step_event("completed", "RuzEvu modules up to date", n, n));
        return {};
    }

    // A missing game folder is no error yet: each module then fails to be written.
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(fs::absolute(game, ec), ec);
    const auto m = static_cast<uint32_t>(to_fetch.size());
    ListedFetchOptions options;
    options.digest = DigestKind::sha256;
    // Module folders are not created, so a module whose folder is absent fails when it is written.
    options.create_folders = false;
    options.root = root;
    options.progress_line = [](uint32_t done, uint32_t total) {
        return "[RuzEvu] " + std::to_string(done) + "/" + std::to_string(total);
    };
    ListedFetchResult r = fetch_listed_files(app, **client, to_fetch, options);
    if (!r.errors.empty()) return Err(join_texts(r.errors, "; "));

    DownloadEvent done = step_event("completed", "RuzEvu modules installed", m, m);
    done.downloaded_bytes = r.downloaded;
    // Total is set to the downloaded count so the final event shows the phase as full.
    done.total_bytes = r.downloaded;
    emit_download(app, done);
    return {};
}

}  // namespace sorvel
