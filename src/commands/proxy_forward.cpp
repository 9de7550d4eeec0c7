#include "commands/proxy_forward.hpp"

#include <zlib.h>

#include <algorithm>

#include "common/charset.hpp"
#include "common/http_text.hpp"

namespace sorvel::proxy {
namespace {

using http::iequals;

// Blanks only: the values come parsed, without their line ends.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_hop_by_hop(std::string_view name) {
    for (const char* h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
                          "TE", "Trailer", "Trailers", "Transfer-Encoding", "Upgrade"})
        if (iequals(name, h)) return true;
    return false;
}

// Names listed in the Connection headers.
std::vector<std::string> connection_names(const Headers& headers) {
    std::vector<std::string> out;
    for (auto& [k, v] : headers) {
        if (!iequals(k, "Connection")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto token = trim(rest.substr(0, comma));
            if (!token.empty()) out.emplace_back(token);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return iequals(n, name); });
}

bool printable_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

}  // namespace

std::string path_and_query(std::string_view target) {
    if (target.empty()) return "/";
    if (target.front() == '/') return std::string(target);
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return "/";
    auto rest = target.substr(scheme + 3);
    auto at = rest.find_first_of("/?#");
    if (at == std::string_view::npos || rest[at] == '#') return "/";
    if (rest[at] == '?') return "/" + std::string(rest.substr(at));
    return std::string(rest.substr(at));
}

std::string_view request_path(std::string_view pq) { return pq.substr(0, pq.find('?')); }

std::string_view tracker_query(std::string_view pq) {
    auto q = pq.find('?');
    if (q == std::string_view::npos) return {};
    auto rest = pq.substr(q + 1);
    return rest.substr(0, rest.find('?'));
}

std::string upstream_method(std::string_view m) {
    for (const char* keep : {"POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})
        if (m == keep) return std::string(m);
    return "GET";
}

Headers upstream_headers(Headers in) {
    const auto named = connection_names(in);
    Headers out;
    out.reserve(in.size());
    for (auto& [k, v] : in) {
        if (iequals(k, "Host") || iequals(k, "Content-Length") || iequals(k, "Expect") || is_hop_by_hop(k) ||
            listed(named, k))
            continue;
        auto same = std::find_if(out.begin(), out.end(), [&](auto& kv) { return iequals(kv.first, k); });
        if (same != out.end())
            same->second = std::move(v);
        else
            out.emplace_back(std::move(k), std::move(v));
    }
    return out;
}

Headers answer_headers(Headers in, uint16_t status, bool head_request, std::size_t body_size) {
    const auto named = connection_names(in);
    const bool keep_length = head_request || status < 200 || status == 204 || status == 304;
    Headers out;
    out.reserve(in.size() + 1);
    bool has_length = false;
    for (auto& [k, v] : in) {
        if (is_hop_by_hop(k) || listed(named, k)) continue;
        if (iequals(k, "Content-Length")) {
            if (has_length) continue;  // one is enough, and it must be right
            has_length = true;
            if (!keep_length) v = std::to_string(body_size);
        }
        out.emplace_back(std::move(k), std::move(v));
    }
    if (!has_length && !keep_length) out.emplace_back("Content-Length", std::to_string(body_size));
    return out;
}

std::optional<std::string> gunzip(std::string_view data, std::size_t limit) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), 0xffffffffu));
    char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const std::size_t got = sizeof buf - z.avail_out;
        if (out.size() + got > limit) {
            rc = Z_BUF_ERROR;
            break;
        }
        out.append(buf, got);
        if (rc == Z_OK && got == 0 && z.avail_in == 0) {
            rc = Z_DATA_ERROR;  // input ended before the stream did
            break;
        }
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

std::optional<std::string_view> tracker_text(const Headers& headers, const std::string& body, std::string& scratch) {
    auto enc = std::find_if(headers.begin(), headers.end(), [](auto& kv) { return iequals(kv.first, "Content-Encoding"); });
    std::string_view text;
    if (enc != headers.end() && printable_ascii(enc->second) && enc->second.find("gzip") != std::string::npos) {
        auto plain = gunzip(body, kTrackerCopyLimit);
        if (!plain) return std::nullopt;
        scratch = std::move(*plain);
        text = scratch;
    } else {
        if (body.size() > kTrackerCopyLimit) return std::nullopt;
        text = body;
    }
    if (!charset::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace sorvel::proxy
