#include "downloader/download_game.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "downloader/cdn_client.hpp"
#include "downloader/download_limits.hpp"
#include "downloader/download_plan.hpp"
#include "downloader/events.hpp"
#include "downloader/extract_file.hpp"
#include "downloader/section_spool.hpp"
#include "downloader/worker_pool.hpp"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

DownloadEvent progress(std::string status, std::string line, uint32_t current = 0, uint32_t total = 0,
                       uint64_t bytes = 0, uint64_t total_bytes = 0) {
    DownloadEvent ev;
    ev.status = std::move(status);
    ev.file_name = std::move(line);
    ev.current_file = current;
    ev.total_files = total;
    ev.downloaded_bytes = bytes;
    ev.total_bytes = total_bytes;
    return ev;
}

std::size_t section_permits(unsigned processors, const std::vector<PackageWork>& work) {
    uint64_t largest = 1;
    for (const auto& w : work) largest = std::max(largest, w.section_size);
    return section_transfers(processors, largest);
}

// One section into the spool: its body goes straight into a stretch of the
// spool set aside for it, as it arrives.
Result<SpoolExtent> fetch_section(const http::Client& client, SectionSpool& spool, const std::string& url,
                                  uint64_t limit, uint32_t s) {
    const std::string name = "section" + std::to_string(s) + ".dat";
    const uint64_t at = spool.reserve(limit);  // no section is longer than the index's section size
    uint64_t length = 0;
    std::string store_error;
    http::BodySink sink;
    sink.start = [](uint16_t status, const auto&) { return status >= 200 && status <= 299; };
    sink.write = [&](std::string_view bytes) {
        if (auto st = spool.write_at(at + length, bytes); !st.ok()) {
            store_error = st.error();
            return false;
        }
        length += bytes.size();
        return true;
    };
    http::Request req;
    req.url = url + "/" + name;
    req.max_body_bytes = limit;
    req.body_sink = &sink;
    auto resp = client.send(req);
    if (!resp.ok()) return Err(name + ": " + resp.error());
    if (!resp->success()) return Err(name + ": HTTP " + resp->status_text());
    if (!store_error.empty()) return Err(name + ": storing it failed: " + store_error);
    if (resp->body_error) return Err(name + " read: " + *resp->body_error);
    return SpoolExtent{at, length};
}

// Fetches every section of every package into the spool, a bounded number at
// a time: as many workers as permits, each taking the next section in order,
// so no section waits for a hand-over between threads. On success each
// package's store knows where its sections lie.
Status fetch_sections(AppHandle& app, const http::Client& client, std::vector<PackageWork>& work,
                      SectionSpool& spool, unsigned processors, uint32_t total_sections, uint64_t total_length,
                      uint64_t total_stored) {
    const std::size_t permits = section_permits(processors, work);
    std::atomic<uint32_t> sections_done{0};
    std::atomic<uint64_t> bytes_fetched{0};

    ProgressReporter reporter(app, DOWNLOAD_REPORT_PERIOD, total_stored, [&](uint64_t speed, uint64_t eta) {
        const uint32_t done = sections_done.load();
        const uint64_t bytes = bytes_fetched.load();
        DownloadEvent ev = progress("downloading",
                                    "Sections " + std::to_string(done) + "/" + std::to_string(total_sections), done,
                                    total_sections, bytes, total_length);
        ev.speed = speed;
        ev.eta = eta;
        return ev;
    }, [&] { return bytes_fetched.load(); });

    struct Item {
        std::size_t package;
        uint32_t section;
    };
    std::vector<Item> items;
    items.reserve(total_sections);
    for (std::size_t i = 0; i < work.size(); ++i)
        for (uint32_t s : work[i].sections) items.push_back(Item{i, s});
    std::vector<Result<SpoolExtent>> results(items.size(), Err(std::string("not fetched")));
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < items.size();) {
            const Item& it = items[k];
            try {
                results[k] = fetch_section(client, spool, work[it.package].url, work[it.package].section_size,
                                           it.section);
                if (results[k].ok()) {
                    bytes_fetched.fetch_add(results[k]->length);
                    sections_done.fetch_add(1);
                }
            } catch (const std::exception& e) {
                results[k] = Err(std::string("task panicked: ") + e.what());
            } catch (...) {
                results[k] = Err(std::string("task panicked: unknown error"));
            }
        }
    };
    std::vector<rt::Task<void>> workers;
    const std::size_t n_workers = std::min(permits, items.size());
    workers.reserve(n_workers);
    try {
        for (std::size_t w = 0; w < n_workers; ++w) workers.push_back(rt::spawn(run));
    } catch (...) {
        // Fewer workers: those that started take every section between them.
    }
    if (workers.empty()) run();
    for (auto& t : workers) (void)t.join();  // each worker catches its sections' failures

    std::vector<std::string> errors;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (!results[k].ok()) errors.push_back(results[k].error());
        else work[items[k].package].store.add(items[k].section, *results[k]);
    }
    reporter.stop();
    if (!errors.empty()) return Err(join_texts(errors, "; "));
    return Status();
}

// Closing the spool frees every page of it, some tens of milliseconds for a
// few hundred MiB; that is done on the blocking pool, so the reply does not
// wait for it. The spool has no name: nothing of it can be seen meanwhile.
struct SpoolRelease {
    std::unique_ptr<SectionSpool> spool;
    ~SpoolRelease() {
        if (!spool) return;
        try {
            (void)rt::spawn_blocking([s = std::move(spool)] {});
        } catch (...) {
            // The pool took no job: the spool went with the job's function.
        }
    }
};

// Writes every file to fetch from the fetched sections on the worker pool.
Status extract_all(AppHandle& app, const std::vector<PackageWork>& work, unsigned processors, bool system_processors,
                   uint64_t total_length) {
    std::vector<ExtractJob> jobs;
    std::set<fs::path> folders;
    for (const auto& w : work) {
        for (const auto& f : w.files) {
            jobs.push_back(ExtractJob{&f.entry, &w.store, f.dest, f.refusal});
            if (f.refusal.empty()) folders.insert(f.folder);
        }
    }
    const auto total_files = static_cast<uint32_t>(jobs.size());
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::create_directories(folder, ec);  // a failure shows as the file's write error
    }

    std::atomic<uint32_t> files_written{0};
    std::atomic<uint64_t> bytes_written{0};
    ProgressReporter reporter(app, EXTRACTION_REPORT_PERIOD, total_length, [&](uint64_t speed, uint64_t eta) {
        const uint32_t done = files_written.load();
        const uint64_t bytes = bytes_written.load();
        DownloadEvent ev = progress("extracting", std::to_string(done) + "/" + std::to_string(total_files) + " files",
                                    done, total_files, bytes, total_length);
        ev.speed = speed;
        ev.eta = eta;
        return ev;
    }, [&] { return bytes_written.load(); });

    auto job = rt::spawn_blocking([&]() -> std::vector<std::string> {
        auto pool = system_processors ? limited_pool() : limited_pool(processors);
        if (!pool.ok()) return {"Failed to build the worker pool: " + pool.error()};
        // Largest files first, so that no long decode is left for the end;
        // the errors still come in flat-list order.
        std::vector<std::size_t> order(jobs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return jobs[a].entry->length > jobs[b].entry->length; });
        std::vector<std::string> errs(jobs.size());
        Status st = (*pool)->for_each_index(jobs.size(), [&](std::size_t k) {
            const std::size_t i = order[k];
            try {
                // The pool's threads end with the pool, and their blocks with them.
                thread_local ExtractBlocks blocks;
                auto r = extract_file(jobs[i], blocks);
                if (!r.ok()) {
                    errs[i] = r.error();
                    return;
                }
                bytes_written.fetch_add(*r);
                files_written.fetch_add(1);
            } catch (const std::exception& e) {
                errs[i] = jobs[i].entry->file + ": " + e.what();
            }
        });
        std::vector<std::string> out;
        for (auto& e : errs)
            if (!e.empty()) out.push_back(std::move(e));
        if (!st.ok()) out.push_back(st.error());
        return out;
    });
    auto outcome = job.join();
    reporter.stop();
    std::vector<std::string> errors = outcome.ok() ? std::move(*outcome) : std::vector<std::string>{outcome.error()};
    if (!errors.empty()) return Err(join_texts(errors, "; "));
    return Status();
}

}  // namespace

std::size_t section_transfers(unsigned processors, uint64_t largest_section_size) {
    const unsigned p = processors == 0 ? 4 : processors;
    const uint64_t fit = std::max<uint64_t>(1, kSectionBufferBudget / std::max<uint64_t>(1, largest_section_size));
    return static_cast<std::size_t>(std::min<uint64_t>(std::min(std::max(p, 4u), 12u), fit));
}

Status download_game(AppHandle& app, const std::string& cdn_url, const std::string& game_path,
                     const DownloadTuning& tuning) {
    auto client = build_cdn_client();
    if (!client.ok()) return Err(client.error());
    const std::string base = trim_trailing_slashes(cdn_url);
    const bool system_processors = !tuning.processors.has_value();
    const unsigned processors = system_processors ? rt::available_parallelism() : *tuning.processors;
    const fs::path game(game_path);

    emit_download(app, progress("verifying", "Analyse des packages..."));

    std::vector<PackageWork> work;
    PlanTotals totals;
    for (const auto& pkg : kPackages) {
        auto planned = plan_package(app, **client, base, pkg, game, totals);
        if (!planned.ok()) return Err(planned.error());
        if (*planned) work.push_back(std::move(**planned));
    }
    // Temporary files of runs that were killed do not outlive the next run.
    auto swept = rt::spawn_blocking([&] {
        for (const auto& folder : totals.folders) remove_dead_temp_files(folder);
    }).join();
    (void)swept;  // best effort: a sweep that broke changes nothing else
    totals.folders.clear();

    if (work.empty()) {
        emit_download(app, progress("completed", "Nothing to download"));
        return Status();
    }

    uint32_t total_sections = 0, total_files = 0;
    uint64_t total_length = 0, total_stored = 0;
    for (const auto& w : work) {
        total_sections += static_cast<uint32_t>(w.sections.size());
        total_files += static_cast<uint32_t>(w.files.size());
        for (const auto& f : w.files) {
            total_length += f.entry.length;
            total_stored += f.entry.stored_size();
        }
    }

    // The sections are kept on disk until the last file is written; the
    // spool is let go when this function returns, whichever way.
    auto spool = SectionSpool::create(game);
    if (!spool.ok()) return Err(spool.error());
    for (auto& w : work) w.store.set_spool(spool->get());
    SpoolRelease release{std::move(*spool)};

    if (auto s = fetch_sections(app, **client, work, *release.spool, processors, total_sections, total_length, total_stored);
        !s.ok())
        return s;
    if (auto s = extract_all(app, work, processors, system_processors, total_length); !s.ok()) return s;

    emit_download(app, progress("completed", "Download complete", total_files, total_files, total_length, total_length));
    return Status();
}

Status download_game(AppHandle& app, const std::string& cdn_url, const std::string& game_path) {
    return download_game(app, cdn_url, game_path, DownloadTuning{});
}

}  // namespace sorvel
