/*
 * Plans one package of a game download: it fetches the package's index.xml, checks each listed
 * file in the game folder, and collects the files to fetch with the package sections that hold
 * them. A shared PlanTotals carries the section count, an estimate of the plan's memory and the
 * folders to sweep across packages, so each later package is bounded by what earlier ones took.
 * Files whose path is refused stay in the plan with their refusal text and add no sections.
 * "verifying" events go out every fifty files and at the end.
 */
#include "downloader/download_plan.hpp"

#include <sys/stat.h>

#include "common/digest.hpp"
#include "common/runtime.hpp"
#include "common/safe_path.hpp"
#include "downloader/download_limits.hpp"
#include "downloader/events.hpp"
#include "downloader/sections.hpp"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// Where a listed entry installs: its folder and file path, or a refusal text with both paths left
// empty.
struct Destination {
    fs::path folder, dest;
    std::string refusal;
};

// The first component of `path` is the package's own folder and is not
// installed; the rest and the file name must stay inside the game folder.
Destination destination_of(const fs::path& game, const IndexFileEntry& e) {
    std::string_view path = e.path;
    std::string_view rest;
    // A path "Core/data/maps" gives rest "data/maps"; a path without a slash gives an empty rest,
    // so the file lands in the game folder itself.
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
    // With length 100, a regular file of 60 bytes gives true; a directory at that path gives
    // false.
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) != e.length;
}

// Strings of capacity 15 or less count as taking no heap; larger ones count capacity plus the
// terminating byte.
std::size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Memory one planned file takes until the run ends.
uint64_t footprint(const FileToFetch& f) {
    // One SectionRun is counted per file, refused or not, so the sum stays an upper bound.
    return sizeof(FileToFetch) + sizeof(SectionRun) + heap_bytes(f.entry.path) + heap_bytes(f.entry.file) +
           (f.entry.hash ? heap_bytes(*f.entry.hash) : 0) + heap_bytes(f.folder.native()) +
           heap_bytes(f.dest.native()) + heap_bytes(f.refusal);
}

std::string too_many_sections() {
    return "the files to fetch lie in more than " + std::to_string(kMaxDownloadSections) + " sections";
}

}  // namespace

Result<std::optional<PackageWork>> plan_package(AppHandle& app, const http::Client& client, const std::string& base,
                                                const PackageInfo& pkg, const fs::path& game, PlanTotals& totals) {
    const std::string label = pkg.label;
    const std::string where = "[" + label + "] index.xml: ";
    PackageWork work;
    work.url = base + pkg.suffix;

    PackageIndex index;
    {
        http::Request req;
        req.url = work.url + "/index.xml";
        req.max_body_bytes = kMaxIndexBytes;
        auto resp = client.send(req);
        if (!resp.ok()) return Err(where + resp.error());
        // A non-success status means the package is not offered: no work and no error.
        if (!resp->success()) return std::optional<PackageWork>();
        auto text = resp->text();
        if (!text.ok()) return Err(text.error());
        // Dropping the raw body before parsing keeps only the decoded copy in memory.
        resp->body = std::string();  // the decoded text is all that is needed now
        auto parsed = parse_index_xml(*text, kMaxIndexEntries);
        if (!parsed.ok())
            return Err(parsed.error_kind() == ErrorKind::over_limit ? where + parsed.error() : parsed.error());
        index = std::move(*parsed);
    }
    // A zero section size is refused before any file's section span is worked out from it.
    if (index.section_size == 0) return Err(where + "section size is 0");
    if (index.section_size > kMaxSectionSize)
        return Err(where + "section size " + std::to_string(index.section_size) + " is above the limit of " +
                   std::to_string(kMaxSectionSize));
    work.section_size = index.section_size;

    auto& entries = index.files;
    const auto n = static_cast<uint32_t>(entries.size());
    emit_download(app, step_event("verifying", "[" + label + "] Verifying...", 0, n));

    std::vector<SectionRun> runs;
    for (uint32_t k = 1; k <= n; ++k) {
        IndexFileEntry& e = entries[k - 1];
        Destination d = destination_of(game, e);
        bool need = true;
        if (d.refusal.empty()) {
            // Once kMaxSweptFolders folders are recorded, further folders are not added.
            if (totals.folders.size() < kMaxSweptFolders) totals.folders.insert(d.folder);
            // The check runs on the blocking pool and is joined at once, so d and e, captured by
            // reference, stay alive.
            auto check = rt::spawn_blocking([&] { return needs_download(d.dest, e); }).join();
            need = !check.ok() || *check;  // a check that broke counts as damaged
        }
        if (need) {
            if (d.refusal.empty()) {
                const uint64_t span = section_span_count(e, work.section_size);
                // A single file spanning more sections than the whole run allows fails the plan.
                if (span > kMaxDownloadSections) return Err(where + too_many_sections());
                runs.push_back(SectionRun{e.section, span});
            }
            // The entry is moved out of the index, which is not read again for this file.
            work.files.push_back(FileToFetch{std::move(e), std::move(d.folder), std::move(d.dest), std::move(d.refusal)});
            // The byte estimate accumulates across packages, so the limit bounds the whole run.
            totals.bytes += footprint(work.files.back());
            if (totals.bytes > kMaxPlanBytes)
                return Err(where + "the list of files to fetch would take more than " +
                           std::to_string(kMaxPlanBytes >> 20) + " MiB");
        }
        // With n = 120, events are sent at 50, 100 and 120.
        if (k % 50 == 0 || k == n)
            emit_download(app, step_event("verifying", "[" + label + "] Verifying... " + std::to_string(k) + "/" + std::to_string(n),
                                         k, n));
        rt::yield_now();
    }
    if (work.files.empty()) return std::optional<PackageWork>();
    // The union gets only the section budget left after earlier packages and yields nothing when
    // it would exceed it.
    auto sections = union_of_runs(std::move(runs), kMaxDownloadSections - totals.sections);
    if (!sections) return Err(where + too_many_sections());
    work.sections = std::move(*sections);
    totals.sections += work.sections.size();
    return std::optional<PackageWork>(std::move(work));
}

}  // namespace sorvel
