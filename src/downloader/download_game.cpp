#include "downloader/download_game.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "common/digest.hpp"
#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "common/safe_path.hpp"
#include "downloader/cdn_client.hpp"
#include "downloader/events.hpp"
#include "downloader/extract_file.hpp"
#include "downloader/package_index.hpp"
#include "downloader/sections.hpp"
#include "downloader/worker_pool.hpp"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

struct PackageInfo {
    const char* suffix;
    const char* label;
};
constexpr PackageInfo kPackages[] = {{"", "Core"}, {"/Tracks", "Tracks"}, {"/en", "Speech"}};

// A listed file that has to be fetched.
struct FileToFetch {
    std::size_t entry;  // index into the package's entries
    fs::path folder;
    fs::path dest;
    std::string refusal;  // non-empty: never written, fails with this text
};

// The work of one package that has something to fetch.
struct PackageWork {
    std::string url;
    PackageIndex index;
    std::vector<FileToFetch> files;
    std::set<uint32_t> sections;
    SectionStore store;
};

struct Destination {
    fs::path folder, dest;
    std::string refusal;
};

// The first component of `path` is the package's own folder and is not
// installed; the rest and the file name must stay inside the game folder.
Destination destination_of(const fs::path& game, const IndexFileEntry& e) {
    std::string_view path = e.path;
    std::string_view rest;
    if (auto slash = path.find('/'); slash != std::string_view::npos) rest = path.substr(slash + 1);
    auto folder = safe_join(game, rest);
    if (!folder.ok()) return {{}, {}, e.file + ": " + folder.error()};
    auto dest = safe_join(*folder, e.file);
    if (!dest.ok()) return {{}, {}, e.file + ": " + dest.error()};
    return {std::move(*folder), std::move(*dest), {}};
}

// The file check: missing, or its MD5 differs from the index. Without a
// hash, an existing file counts as intact unless it is a regular file of the
// wrong size (an earlier write that stopped midway).
bool needs_download(const fs::path& dest, const IndexFileEntry& e) {
    struct stat st;
    if (::stat(dest.c_str(), &st) != 0) return true;
    if (e.hash) {
        auto digest = md5_base64_file(dest);
        return !digest.ok() || *digest != *e.hash;
    }
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) != e.length;
}

std::string join_errors(const std::vector<std::string>& errors) {
    std::string out;
    for (const auto& e : errors) {
        if (!out.empty()) out += "; ";
        out += e;
    }
    return out;
}

std::string trim_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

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

// Reads one package's index and checks its files. Gives the package's work
// (nullopt when nothing needs fetching or the index is not offered).
Result<std::optional<PackageWork>> plan_package(AppHandle& app, const http::Client& client, const std::string& base,
                                                const PackageInfo& pkg, const fs::path& game) {
    const std::string label = pkg.label;
    PackageWork work;
    work.url = base + pkg.suffix;
    auto resp = client.get(work.url + "/index.xml");
    if (!resp.ok()) return Err("[" + label + "] index.xml: " + resp.error());
    if (!resp->success()) return std::optional<PackageWork>();
    auto text = resp->text();
    if (!text.ok()) return Err(text.error());
    auto index = parse_index_xml(*text);
    if (!index.ok()) return Err(index.error());
    if (index->section_size == 0) return Err("[" + label + "] index.xml: section size is 0");
    work.index = std::move(*index);

    const auto& entries = work.index.files;
    const auto n = static_cast<uint32_t>(entries.size());
    emit_download(app, progress("verifying", "[" + label + "] Verifying...", 0, n));

    for (uint32_t k = 1; k <= n; ++k) {
        const IndexFileEntry& e = entries[k - 1];
        Destination d = destination_of(game, e);
        bool need = true;
        if (d.refusal.empty()) {
            auto check = rt::spawn_blocking([&] { return needs_download(d.dest, e); }).join();
            need = !check.ok() || *check;  // a check that broke counts as damaged
        }
        if (need) {
            FileToFetch f{k - 1, std::move(d.folder), std::move(d.dest), std::move(d.refusal)};
            if (f.refusal.empty()) {
                const uint64_t span = section_span_count(e, work.index.section_size);
                if (span > kMaxSectionsPerFile) {
                    f.refusal = e.file + ": stored bytes span " + std::to_string(span) + " sections";
                } else {
                    for (uint32_t s : file_sections(e, work.index.section_size)) work.sections.insert(s);
                }
            }
            work.files.push_back(std::move(f));
        }
        if (k % 50 == 0 || k == n)
            emit_download(app, progress("verifying",
                                        "[" + label + "] Verifying... " + std::to_string(k) + "/" + std::to_string(n),
                                        k, n));
        rt::yield_now();
    }
    if (work.files.empty()) return std::optional<PackageWork>();
    return std::optional<PackageWork>(std::move(work));
}

struct Fetched {
    std::size_t package;
    uint32_t section;
    std::string bytes;
};

// Fetches every section of every package, a bounded number at a time. On
// success each package's store holds its sections.
Status fetch_sections(AppHandle& app, const http::Client& client, std::vector<PackageWork>& work, unsigned processors,
                      uint32_t total_sections, uint64_t total_length, uint64_t total_stored) {
    const unsigned p = processors == 0 ? 4 : processors;
    rt::Semaphore permits(std::min(std::max(p, 4u), 12u));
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

    std::vector<rt::Task<Result<Fetched>>> tasks;
    for (std::size_t i = 0; i < work.size(); ++i) {
        for (uint32_t s : work[i].sections) {
            // The permit is taken before the task starts, so no more tasks
            // wait than can run; the request order stays the task order.
            auto permit = permits.acquire();
            tasks.push_back(rt::spawn([&client, &sections_done, &bytes_fetched, url = work[i].url, i, s,
                                       permit = std::move(permit)]() mutable -> Result<Fetched> {
                const auto held = std::move(permit);  // released when this task ends
                const std::string name = "section" + std::to_string(s) + ".dat";
                auto resp = client.get(url + "/" + name);
                if (!resp.ok()) return Err(name + ": " + resp.error());
                if (!resp->success()) return Err(name + ": HTTP " + resp->status_text());
                if (resp->body_error) return Err(name + " read: " + *resp->body_error);
                bytes_fetched.fetch_add(resp->body.size());
                sections_done.fetch_add(1);
                return Fetched{i, s, std::move(resp->body)};
            }));
        }
    }

    std::vector<std::string> errors;
    for (auto& t : tasks) {
        auto r = t.join();
        if (!r.ok()) {
            errors.push_back(r.error());
        } else if (!r->ok()) {
            errors.push_back(r->error());
        } else {
            Fetched& f = r->value();
            work[f.package].store.emplace(f.section, std::move(f.bytes));
        }
    }
    reporter.stop();
    if (!errors.empty()) return Err(join_errors(errors));
    return Status();
}

// Writes every file to fetch from the downloaded sections on the worker pool.
Status extract_all(AppHandle& app, const std::vector<PackageWork>& work, unsigned processors, bool system_processors,
                   uint64_t total_length) {
    std::vector<ExtractJob> jobs;
    std::set<fs::path> folders;
    for (const auto& w : work) {
        for (const auto& f : w.files) {
            jobs.push_back(ExtractJob{&w.index.files[f.entry], &w.store, f.dest, f.refusal});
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
        std::vector<std::string> errs(jobs.size());
        Status st = (*pool)->for_each_index(jobs.size(), [&](std::size_t i) {
            try {
                auto r = extract_file(jobs[i]);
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
    if (!errors.empty()) return Err(join_errors(errors));
    return Status();
}

}  // namespace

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
    for (const auto& pkg : kPackages) {
        auto planned = plan_package(app, **client, base, pkg, game);
        if (!planned.ok()) return Err(planned.error());
        if (*planned) work.push_back(std::move(**planned));
    }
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
            total_length += w.index.files[f.entry].length;
            total_stored += w.index.files[f.entry].stored_size();
        }
    }

    if (auto s = fetch_sections(app, **client, work, processors, total_sections, total_length, total_stored); !s.ok())
        return s;
    if (auto s = extract_all(app, work, processors, system_processors, total_length); !s.ok()) return s;

    emit_download(app, progress("completed", "Download complete", total_files, total_files, total_length, total_length));
    return Status();
}

Status download_game(AppHandle& app, const std::string& cdn_url, const std::string& game_path) {
    return download_game(app, cdn_url, game_path, DownloadTuning{});
}

}  // namespace sorvel
