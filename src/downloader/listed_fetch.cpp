/*
 * Downloads a list of files, each from its own URL to its own path, with up to
 * LISTED_FETCH_PERMITS workers taking indices from a shared counter. Each body streams into a
 * BodyFile while a Hasher digests it. The file is committed only after the status, write, read and
 * digest checks pass. Shared atomics count finished files, received bytes and the sum of announced
 * Content-Length values. A ProgressReporter reads those atomics, taking the growing length sum as
 * its remaining base, and errors are gathered in list order once every worker ends.
 */
#include "downloader/listed_fetch.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "common/body_file.hpp"
#include "common/http_text.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "downloader/events.hpp"
#include "downloader/folder_bounds.hpp"

namespace sorvel {

namespace fs = std::filesystem;

namespace {

uint64_t content_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    // Searching from the end makes a repeated Content-Length use its last value; a value that does
    // not start with digits counts as 0.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (!http::iequals(it->first, "content-length")) continue;
        uint64_t n = 0;
        auto r = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
        return r.ec == std::errc() ? n : 0;
    }
    return 0;
}

}  // namespace

std::string url_path_text(std::string_view name) {
    return percent_encode(name, [](unsigned char c) {
        // Printable ASCII other than space and "<>`{} stays as it is, so "/" keeps its meaning as
        // a path separator.
        return c > 0x20 && c < 0x7F && std::string_view("\"<>`{}").find(static_cast<char>(c)) == std::string_view::npos;
    });
}

Status fetch_listed_file(const http::Client& client, const ListedFile& file, const ListedFetchOptions& o,
                         std::atomic<uint64_t>& total_bytes, uint64_t& body_bytes) {
    const std::string who = o.label + file.name;
    // A refused file fails before any folder check or request.
    if (!file.refusal.empty()) return Err(file.refusal);

    // Checked before any folder is made, so none appears outside.
    if (!parent_within(o.root, file.dest)) return Err(who + ": refused: its folder leads outside through a link");
    if (o.create_folders) {
        std::error_code ec;
        fs::create_directories(file.dest.parent_path(), ec);  // a failure shows in the write
    }

    Hasher hasher(o.digest);
    // body_bytes is reset so a failed attempt never adds stale counts.
    body_bytes = 0;
    BodyFile out(
        file.dest,
        [&](const BodyFile::Headers& headers) {
            // Each answer's length is added when its headers arrive, so the total grows while the
            // phase runs.
            total_bytes.fetch_add(content_length(headers));
            return Status();
        },
        [&](std::string_view bytes) {
            hasher.update(bytes);
            body_bytes += bytes.size();
        });

    http::Request req;
    req.url = file.url;
    req.body_sink = out.sink();
    auto resp = client.send(req);
    if (!resp.ok()) return Err(who + ": " + resp.error());
    if (!resp->success()) return Err(who + ": HTTP " + resp->status_text());
    // A write failure is reported ahead of a body read failure.
    if (out.write_error()) return Err("write " + who + ": " + *out.write_error());
    if (resp->body_error) return Err(who + " read: " + *resp->body_error);
    if (!out.taken()) return Err(who + ": HTTP " + resp->status_text());  // not reached: start ran for this answer
    const std::string got = hasher.hex();
    // Without a listed digest any content is accepted; with one, the comparison ignores case.
    if (file.expected_digest && !http::iequals(got, *file.expected_digest))
        return Err(who + ": checksum mismatch (listed " + *file.expected_digest + ", received " + got + ")");
    // The destination is replaced only by this rename, after every check has passed.
    if (auto st = out.commit(); !st.ok()) return Err("rename " + who + ": " + st.error());
    return {};
}

ListedFetchResult fetch_listed_files(AppHandle& app, const http::Client& client, const std::vector<ListedFile>& files,
                                     const ListedFetchOptions& o) {
    const auto total = static_cast<uint32_t>(files.size());
    std::atomic<uint32_t> done{0};
    std::atomic<uint64_t> downloaded{0};
    std::atomic<uint64_t> total_bytes{0};
    ListedFetchResult result;

    {
        ProgressReporter reporter(
            app, DOWNLOAD_REPORT_PERIOD, [&] { return total_bytes.load(); },
            [&](uint64_t speed, uint64_t eta) {
                DownloadEvent ev;
                ev.status = "downloading";
                const uint32_t d = done.load();
                ev.file_name = o.progress_line(d, total);
                ev.current_file = d;
                ev.total_files = total;
                ev.downloaded_bytes = downloaded.load();
                ev.total_bytes = total_bytes.load();
                ev.speed = speed;
                ev.eta = eta;
                return ev;
            },
            [&] { return downloaded.load(); });

        // Sixteen workers take the files in list order; each holds its slot
        // (a permit) for one file at a time, so no request goes out, and no
        // time-out runs, before a slot is free. The number of threads and
        // buffers stays the same whatever the number of files.
        std::vector<std::optional<Status>> outcomes(files.size());
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            // fetch_add hands each index to exactly one worker.
            for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
                const ListedFile& f = files[i];
                if (!f.refusal.empty()) {
                    // Refused files fail without a request and leave the done count unchanged.
                    outcomes[i] = Status(Err(f.refusal));
                    continue;
                }
                try {
                    uint64_t bytes = 0;
                    Status st = fetch_listed_file(client, f, o, total_bytes, bytes);
                    if (st.ok()) {
                        // Only successful files add to downloaded and done; a failed file's
                        // announced length stays in total_bytes.
                        downloaded.fetch_add(bytes);
                        done.fetch_add(1);
                    }
                    outcomes[i] = std::move(st);
                } catch (const std::exception& e) {
                    outcomes[i] = Status(Err(o.label + f.name + ": task panicked: " + e.what()));
                } catch (...) {
                    outcomes[i] = Status(Err(o.label + f.name + ": task panicked: unknown error"));
                }
            }
        };
        std::vector<rt::Task<void>> workers;
        // With three files, only three workers start.
        const std::size_t n = std::min(LISTED_FETCH_PERMITS, files.size());
        for (std::size_t w = 0; w < n; ++w) workers.push_back(rt::spawn(work));
        for (auto& w : workers) (void)w.join();  // each catches its own failures
        for (std::size_t i = 0; i < files.size(); ++i) {
            // An index that no worker filled is reported as not fetched.
            if (!outcomes[i]) result.errors.push_back(o.label + files[i].name + ": not fetched");
            else if (!outcomes[i]->ok()) result.errors.push_back(outcomes[i]->error());
        }
        // The reporter is stopped inside the block, before the atomics and result it reads go
        // away, so its last event carries the final counts.
        reporter.stop();
    }
    result.done = done.load();
    result.downloaded = downloaded.load();
    return result;
}

}  // namespace sorvel
