/*
 * Installs a server's mods. It reads the server's index.json and checks each listed file under
 * MODS/<MD5 of the server id> in one blocking job. The files that need it are then fetched with
 * fetch_listed_files. The folder is created and resolved before the checks so the fetcher gets a
 * resolved root, and the cleanup of ".data/<folder>" runs only after every fetch has succeeded.
 */
#include "downloader/download_mods.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "common/digest.hpp"
#include "common/http_text.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "downloader/cdn_client.hpp"
#include "downloader/events.hpp"
#include "downloader/folder_bounds.hpp"
#include "downloader/listed_fetch.hpp"
#include "downloader/mod_list.hpp"

namespace sorvel {

namespace fs = std::filesystem;

namespace {

// The files handed to the fetcher, in list order, including refused names that carry only their
// refusal.
struct FetchPlan {
    std::vector<ListedFile> to_fetch;
    bool replaced = false;  // an existing file is to be replaced
};

// Checks every entry in list order and says what to fetch; reports every
// 10th check and the last.
FetchPlan plan_fetches(AppHandle& app, const std::vector<ModListEntry>& entries, const fs::path& server_dir,
                       const std::string& base) {
    FetchPlan plan;
    const auto n = static_cast<uint32_t>(entries.size());
    // k is 1-based so progress shows a count of checks done; with n = 25 reports go out at 10, 20
    // and 25.
    for (uint32_t k = 1; k <= n; ++k) {
        const ModListEntry& e = entries[k - 1];
        const std::string name = e.name.value_or("");
        ListedFile f;
        f.name = name;
        bool fetch = true;
        auto dest = listed_file_path(server_dir, name);
        // A refused name keeps fetch true, so it reaches the fetcher with its refusal but no
        // destination or URL.
        if (!dest.ok()) {
            f.refusal = "mod " + name + ": refused: " + dest.error();
        } else {
            ModCheck c{true, false};  // a check that broke counts as missing
            // An exception from the check leaves c at its default, so the file is fetched but not
            // counted as replaced.
            try {
                c = check_mod_file(*dest, e.checksum);
            } catch (...) {
            }
            // Sticky over all entries: one replaced file is enough to trigger the cleanup.
            plan.replaced |= c.replaced;
            fetch = c.needs_download;
            f.dest = *dest;
            f.url = base + "/" + url_path_text(name);
            // A mod listed without a checksum is the server's own choice: it
            // is fetched from the server's own mod host, as the game would.
            f.expected_digest = e.checksum;
        }
        if (fetch) plan.to_fetch.push_back(std::move(f));
        if (k % 10 == 0 || k == n)
            emit_download(app, step_event("verifying", "Verifying mods... " + std::to_string(k) + "/" + std::to_string(n), k, n));
        // Lets other work run between checks within the long blocking job.
        rt::yield_now();
    }
    return plan;
}

}  // namespace

std::string server_folder_name(const std::string& server_id) { return hex_digest(server_id, DigestKind::md5); }

ModCheck check_mod_file(const fs::path& file, const std::optional<std::string>& checksum) {
    struct stat st;
    // stat follows links; a missing file or one stat cannot reach is fetched, not counted as
    // replaced.
    if (::stat(file.c_str(), &st) != 0) return {true, false};
    if (!checksum) return {false, false};
    auto digest = hex_digest_file(file, DigestKind::sha1);
    // Case-insensitive, so a listed digest in upper case matches the lower-case hex.
    if (!digest.ok() || !http::iequals(*digest, *checksum)) return {true, true};
    return {false, false};
}

Status download_mods(AppHandle& app, const std::string& base_path, const std::string& server_id,
                     const std::string& game_path) {
    auto client = build_cdn_client();
    if (!client.ok()) return Err(client.error());
    const std::string base = trim_trailing_slashes(base_path);

    auto resp = (*client)->get(base + "/index.json", http::kMaxRecordAnswerBytes);
    if (!resp.ok()) return Err("Failed to fetch index.json: " + resp.error());
    // A server without an index has no mods: success, no events, no folder created.
    if (resp->status == 404) return {};
    auto body = resp->bytes();
    if (!body.ok()) return Err("Failed to parse index.json: " + body.error());
    auto list = parse_mod_list(*body);
    if (!list.ok()) return Err("Failed to parse index.json: " + list.error());
    // An absent or empty list likewise succeeds without touching the game folder.
    if (!list->entries || list->entries->empty()) return {};
    const auto& entries = *list->entries;

    const fs::path game(game_path);
    const std::string folder_name = server_folder_name(server_id);
    const fs::path server_dir = game / "MODS" / folder_name;
    {
        std::error_code ec;
        fs::create_directories(server_dir, ec);
        if (ec) return Err(ec.message());
    }
    // An empty resolution means the path is not usable as a folder, so nothing is checked or
    // fetched.
    const fs::path root = resolved_folder(server_dir);
    if (root.empty()) return Err("MODS/" + folder_name + " is not a folder");

    const auto n = static_cast<uint32_t>(entries.size());
    emit_download(app, step_event("verifying", "Verifying mods...", 0, n));

    // The checks run one at a time in one job on the blocking pool: a hand-over
    // per file would cost more than hashing a small mod.
    auto planned = rt::spawn_blocking([&] { return plan_fetches(app, entries, server_dir, base); }).join();
    if (!planned.ok()) return Err(planned.error());
    auto& [to_fetch, replaced] = *planned;
    if (to_fetch.empty()) return {};

    const auto m = static_cast<uint32_t>(to_fetch.size());
    ListedFetchOptions options;
    options.digest = DigestKind::sha1;
    options.label = "mod ";
    options.create_folders = true;
    options.root = root;
    options.progress_line = [](uint32_t done, uint32_t total) {
        return "[MODS] " + std::to_string(done) + "/" + std::to_string(total);
    };
    ListedFetchResult r = fetch_listed_files(app, **client, to_fetch, options);
    // Any fetch error fails the whole run, skipping the ".data" cleanup and the completed event.
    if (!r.errors.empty()) return Err(join_texts(r.errors, "; "));

    // Removal happens only when parent_within places the path inside the resolved game folder; its
    // errors are ignored.
    if (replaced) {
        const fs::path data = game / ".data" / folder_name;
        const fs::path game_root = resolved_folder(game);
        std::error_code ec;
        if (!game_root.empty() && parent_within(game_root, data)) fs::remove_all(data, ec);
    }

    DownloadEvent done;
    done.status = "completed";
    done.file_name = "Mods downloaded";
    done.current_file = m;
    done.total_files = m;
    // Both byte totals are what was actually fetched, so the final event reads as complete.
    done.downloaded_bytes = r.downloaded;
    done.total_bytes = r.downloaded;
    emit_download(app, done);
    return {};
}

}  // namespace sorvel
