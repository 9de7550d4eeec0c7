#include "downloader/events.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace sorvel {

DownloadEvent step_event(std::string status, std::string line, uint32_t current, uint32_t total) {
    DownloadEvent ev;
    ev.status = std::move(status);
    ev.file_name = std::move(line);
    ev.current_file = current;
    ev.total_files = total;
    return ev;
}

namespace {

std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Truncates toward zero; negative and NaN give 0, too large gives the maximum.
uint64_t saturating_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

}  // namespace

std::string to_json(const DownloadEvent& ev) {
    nlohmann::ordered_json j;
    j["status"] = ev.status;
    j["file_name"] = ev.file_name;
    j["current_file"] = ev.current_file;
    j["total_files"] = ev.total_files;
    j["downloaded_bytes"] = ev.downloaded_bytes;
    j["total_bytes"] = ev.total_bytes;
    j["speed"] = ev.speed;
    j["eta"] = ev.eta;
    j["error"] = ev.error ? nlohmann::ordered_json(*ev.error) : nlohmann::ordered_json(nullptr);
    return dump(j);
}

namespace {

// A verification sends one record per listed file: written directly, with
// texts that need no escaping copied as they are (paths as a rule) and any
// other through the JSON writer.
void append_text(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        out += dump(nlohmann::ordered_json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

std::string to_json(const VerifyEvent& ev) {
    std::string out;
    out.reserve(96 + ev.status.size() + ev.current_file.size());
    out += "{\"status\":";
    append_text(out, ev.status);
    out += ",\"current_file\":";
    append_text(out, ev.current_file);
    out += ",\"current_index\":";
    out += std::to_string(ev.current_index);
    out += ",\"total_files\":";
    out += std::to_string(ev.total_files);
    out += ",\"corrupted_count\":";
    out += std::to_string(ev.corrupted_count);
    out += '}';
    return out;
}

void emit_download(AppHandle& app, const DownloadEvent& ev) {
    try {
        app.emit(DOWNLOAD_PROGRESS_EVENT, to_json(ev));
    } catch (...) {
        // An undelivered event changes nothing.
    }
}

void emit_verify(AppHandle& app, const VerifyEvent& ev) {
    try {
        app.emit(VERIFY_PROGRESS_EVENT, to_json(ev));
    } catch (...) {
    }
}

ProgressRate progress_rate(uint64_t bytes, double elapsed_seconds, uint64_t remaining_base) {
    ProgressRate r;
    if (elapsed_seconds > 0.5) r.speed = saturating_u64(static_cast<double>(bytes) / elapsed_seconds);
    if (r.speed > 0 && remaining_base > bytes)
        r.eta = saturating_u64(static_cast<double>(remaining_base - bytes) / static_cast<double>(r.speed));
    return r;
}

ProgressReporter::ProgressReporter(AppHandle& app, std::chrono::milliseconds period, uint64_t remaining_base,
                                   BuildEvent build, ReadCounter bytes)
    : ProgressReporter(app, period, ReadCounter([remaining_base] { return remaining_base; }), std::move(build),
                       std::move(bytes)) {}

ProgressReporter::ProgressReporter(AppHandle& app, std::chrono::milliseconds period, ReadCounter remaining_base,
                                   BuildEvent build, ReadCounter bytes)
    : app_(app),
      period_(period),
      start_(std::chrono::steady_clock::now()),
      remaining_base_(std::move(remaining_base)),
      build_(std::move(build)),
      bytes_(std::move(bytes)) {
    task_ = rt::spawn([this] { run(); });
}

ProgressReporter::~ProgressReporter() { stop(); }

void ProgressReporter::stop() {
    {
        std::lock_guard lk(m_);
        running_.store(false);
    }
    cv_.notify_all();
    if (task_.valid()) (void)task_.join();  // the task catches its own failures
}

void ProgressReporter::run() {
    // The last round runs after stop(), also when the task only got to start
    // after it: the final counts are always sent.
    for (bool last = false; !last;) {
        {
            std::unique_lock lk(m_);
            cv_.wait_for(lk, period_, [&] { return !running_.load(); });
            last = !running_.load();
        }
        try {
            const uint64_t bytes = bytes_();
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            const ProgressRate rate = progress_rate(bytes, elapsed, remaining_base_());
            emit_download(app_, build_(rate.speed, rate.eta));
        } catch (...) {
            // A failing read must not end the phase; try again next period.
        }
    }
}

}  // namespace sorvel
