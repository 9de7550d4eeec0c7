// repair_game_files: each bad file downloaded again from the unpacked tree.
#include "downloader/verify_repair.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/runtime.hpp"
#include "common/safe_path.hpp"
#include "common/atomic_write.hpp"
#include "common/body_file.hpp"
#include "common/text.hpp"
#include "downloader/cdn_client.hpp"
#include "downloader/events.hpp"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// The test encode_url_path hands to percent_encode: ASCII letters and digits plus the listed
// punctuation pass as they are.
bool keeps_in_url_path(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // unreserved, sub-delims, ":" and "@" stand for themselves in a path
    return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// One instance is shared by reference by every repair job; finished and progress serialise the
// progress events.
struct RepairShared {
    AppHandle& app;
    const http::Client& client;
    std::string base;
    fs::path game;
    uint32_t total;
    std::atomic<uint32_t> finished{0};
    std::mutex progress;
};

// Leading slashes are stripped so that "/data/a.bin" joins as "data/a.bin" under the game folder.
Status repair_one(RepairShared& sh, const std::string& listed) {
    std::string_view rel = listed;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    auto dest = safe_join(sh.game, rel);
    if (!dest.ok()) return Err("Refused " + listed + ": the path leaves the game folder");

    // The body streams into a temporary file beside the destination; only a
    // body that arrived whole takes the destination's name.
    BodyFile out(*dest, [&](const BodyFile::Headers&) -> Status {
        // BodyFile runs this with the answer's headers: it makes the destination's folders and
        // clears leftover temporary files there.
        std::error_code ec;
        fs::create_directories(dest->parent_path(), ec);
        if (ec) return Err(ec.message());
        remove_dead_temp_files(dest->parent_path());  // leftovers of runs that were killed
        return Status();
    });
    http::Request req;
    // base already has its trailing slashes trimmed by repair_game_files, so exactly one slash
    // precedes "unpacked".
    req.url = sh.base + "/unpacked/" + encode_url_path(rel);
    req.body_sink = out.sink();
    auto resp = sh.client.send(req);
    // The checks run in a fixed order, and the first that applies names the error: transport, HTTP
    // status, folder preparation, file write, body read, then commit.
    if (!resp.ok()) return Err("Download " + listed + ": " + resp.error());
    if (!resp->success()) return Err("HTTP " + resp->status_text() + " for " + listed);
    if (out.prepare_error()) return Err("Create dir for " + listed + ": " + *out.prepare_error());
    if (out.write_error()) return Err("Write " + listed + ": " + *out.write_error());
    if (resp->body_error) return Err("Read " + listed + ": " + *resp->body_error);
    if (!out.taken()) return Err("Write " + listed + ": no body was taken");  // not reached: start ran for this answer
    if (auto st = out.commit(); !st.ok()) return Err("Write " + listed + ": " + st.error());

    // Count and send under one lock, so the page sees the indexes in order.
    std::lock_guard lk(sh.progress);
    // fetch_add returns the old count, so the first finished file reports index 1.
    const uint32_t n = sh.finished.fetch_add(1) + 1;
    VerifyEvent ev;
    ev.status = "repairing";
    ev.current_file = listed;
    ev.current_index = n;
    ev.total_files = sh.total;
    ev.corrupted_count = 0;
    emit_verify(sh.app, ev);
    return Status();
}

}  // namespace

std::string encode_url_path(std::string_view path) { return percent_encode(path, keeps_in_url_path); }

// Zero processors counts as 4; the number of permits is min(p, 4). For example, 8 processors give
// 4 permits and 2 give 2.
Status repair_package(AppHandle& app, const http::Client& client, const std::string& base, const fs::path& game,
                      const std::vector<std::string>& paths, unsigned processors) {
    if (paths.empty()) return Status();
    const unsigned p = processors == 0 ? 4 : processors;
    rt::Semaphore permits(std::min(p, 4u));
    RepairShared shared{app, client, base, game, static_cast<uint32_t>(paths.size()), {0}, {}};

    std::vector<rt::Task<Status>> jobs;
    jobs.reserve(paths.size());
    for (const auto& listed : paths) {
        // Taken before the job starts: list order, and no idle waiting tasks.
        auto permit = permits.acquire();
        jobs.push_back(rt::spawn([&shared, &listed, permit = std::move(permit)]() mutable {
            // Moving the permit into a local releases it when the job body returns, not when the
            // task is joined.
            const auto held = std::move(permit);  // released when the job ends
            return repair_one(shared, listed);
        }));
    }
    std::vector<std::string> errors;
    // Every job is joined before returning, since each captures shared and listed by reference.
    // Task failures and repair errors are gathered in list order.
    for (auto& j : jobs) {
        auto r = j.join();
        if (!r.ok()) errors.push_back(r.error());
        else if (!r->ok()) errors.push_back(r->error());
    }
    if (errors.empty()) return Status();
    std::string text = "Repair errors: ";
    // Example: two failures give "Repair errors: A; B".
    for (std::size_t i = 0; i < errors.size(); ++i) text += (i ? "; " : "") + errors[i];
    return Err(text);
}

Status repair_game_files(AppHandle& app, const std::string& cdn_url, const std::string& game_path,
                         const std::vector<std::string>& corrupted_files) {
    auto client = build_cdn_client();
    if (!client.ok()) return Err(client.error());
    const std::string base = trim_trailing_slashes(cdn_url);
    auto st = repair_package(app, **client, base, game_path, corrupted_files, rt::available_parallelism());
    if (!st.ok()) return st;
    DownloadEvent done;
    done.status = "completed";
    done.file_name = "Repair complete";
    // The completed event is sent only when every file was repaired.
    emit_download(app, done);
    return Status();
}

}  // namespace sorvel
