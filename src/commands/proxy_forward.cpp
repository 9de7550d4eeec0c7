/*
 * Rewrites HTTP traffic passing through the local game proxy, in both directions. A request's
 * target is cut to path and query, its transfer codings are checked, and its headers are filtered
 * into views that point into the caller's storage. The answer head is rebuilt as text: the
 * server's headers, less hop-by-hop ones, then framing headers the proxy picks itself, so the body
 * delimiting the game sees matches how the proxy sends the body. For the tracker, a gzip body is
 * inflated into a caller buffer under a size bound, and the text must be valid UTF-8.
 */
#include "commands/proxy_forward.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>

#include "common/charset.hpp"
#include "common/http_client.hpp"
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

// Calls fn on each non-empty element of a comma-separated list.
template <class F>
void each_token(std::string_view list, F&& fn) {
    // An empty list or a trailing comma yields no call; "a,,b" calls fn with "a" and then "b".
    while (!list.empty()) {
        auto comma = list.find(',');
        auto token = trim(list.substr(0, comma));
        if (!token.empty()) fn(token);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

bool is_hop_by_hop(std::string_view name) {
    // Most names are none of these: the length and first letter tell at once.
    switch (name.size()) {
        case 2: return iequals(name, "TE");
        case 7: return iequals(name, "Trailer") || iequals(name, "Upgrade");
        case 8: return iequals(name, "Trailers");
        case 10: return iequals(name, "Connection") || iequals(name, "Keep-Alive");
        case 16: return iequals(name, "Proxy-Connection");
        case 17: return iequals(name, "Transfer-Encoding");
        case 18: return iequals(name, "Proxy-Authenticate");
        case 19: return iequals(name, "Proxy-Authorization");
        default: return false;
    }
}

// Whether the Connection headers name `name`.
bool named_by_connection(const Fields& fields, std::string_view name) {
    bool found = false;
    for (auto& f : fields) {
        if (f.name.size() != 10 || !iequals(f.name, "Connection")) continue;
        // Every Connection header is scanned, since a name may be listed in any of them.
        each_token(f.value, [&](std::string_view t) { found = found || iequals(t, name); });
    }
    return found;
}

// True only when some Connection header lists a token other than keep-alive or close, so callers
// skip the per-field named_by_connection scan in the usual case.
bool has_connection_options(const Fields& fields) {
    for (auto& f : fields) {
        if (f.name.size() != 10 || !iequals(f.name, "Connection")) continue;
        bool other = false;
        each_token(f.value, [&](std::string_view t) {
            other = other || !(iequals(t, "keep-alive") || iequals(t, "close"));
        });
        if (other) return true;
    }
    return false;
}

bool printable_ascii(std::string_view s) {
    // Bytes of 0x80 and above fail whether char is signed or not.
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

void append_number(std::string& out, uint64_t n) {
    // Any uint64_t has at most 20 digits, so to_chars cannot run out of room here.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

}  // namespace

bool path_and_query(std::string_view target, std::string& out) {
    if (!target.empty() && target.front() == '/') {
        out.assign(target);
        return true;
    }
    std::string_view rest;
    if (target.size() >= 7 && iequals(target.substr(0, 7), "http://"))
        rest = target.substr(7);
    else if (target.size() >= 8 && iequals(target.substr(0, 8), "https://"))
        rest = target.substr(8);
    else
        return false;
    auto at = rest.find_first_of("/?#");
    if (at == 0) return false;  // no host
    if (at == std::string_view::npos || rest[at] == '#') {
        out.assign("/");
    } else if (rest[at] == '?') {
        out.assign("/");
        out.append(rest.substr(at));
    } else {
        out.assign(rest.substr(at));
    }
    return true;
}

std::string_view request_path(std::string_view pq) { return pq.substr(0, pq.find('?')); }

std::string_view tracker_query(std::string_view pq) {
    auto q = pq.find('?');
    if (q == std::string_view::npos) return {};
    auto rest = pq.substr(q + 1);
    // "/p?a=1?b" gives "a=1".
    return rest.substr(0, rest.find('?'));
}

std::string_view upstream_method(std::string_view m) {
    // The comparison is case-sensitive, so "post" goes up as GET; the returned view is of a
    // literal and outlives `m`.
    for (std::string_view keep : {"POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})
        if (m == keep) return keep;
    return "GET";
}

unsigned check_transfer_coding(const Fields& fields) {
    bool any = false, empty = false, unknown = false, last_chunked = false;
    int chunked = 0;
    for (auto& f : fields) {
        // last_chunked is overwritten token by token across all headers, so it ends up describing
        // the very last coding listed.
        if (f.name.size() != 17 || !iequals(f.name, "Transfer-Encoding")) continue;
        bool listed = false;
        each_token(f.value, [&](std::string_view t) {
            listed = true;
            // Parameters (";...") do not change what the coding is.
            const bool is_chunked = iequals(trim(t.substr(0, t.find(';'))), "chunked");
            chunked += is_chunked;
            unknown = unknown || !is_chunked;
            last_chunked = is_chunked;
        });
        any = true;
        // A header whose value has no tokens (empty, or only commas) counts as malformed.
        empty = empty || !listed;
    }
    if (!any) return 0;
    // "chunked, gzip" gives 400, "gzip, chunked" gives 501, and "chunked" in two headers gives
    // 400; a 400 case wins over 501.
    if (empty || (chunked > 0 && (chunked > 1 || !last_chunked))) return 400;
    return unknown ? 501 : 0;
}

void upstream_fields(const Fields& in, Fields& out) {
    out.clear();
    const bool options = has_connection_options(in);
    for (auto& f : in) {
        // DirectLink writes its own Host and Content-Length.
        if (iequals(f.name, "Host") || iequals(f.name, "Content-Length") || iequals(f.name, "Expect") ||
            is_hop_by_hop(f.name) || (options && named_by_connection(in, f.name)))
            continue;
        // A repeated name overwrites the value in place, so the first occurrence keeps its
        // position and its spelling of the name.
        auto same = std::find_if(out.begin(), out.end(), [&](const Field& o) { return iequals(o.name, f.name); });
        if (same != out.end())
            same->value = f.value;
        else
            out.push_back(f);
    }
}

void append_answer_head(std::string& out, unsigned version, unsigned status, const Fields& server, Framing framing,
                        uint64_t length, bool keep_alive) {
    // Only version 10 is answered as HTTP/1.0; every other value is answered as 1.1.
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    append_number(out, status);
    out.push_back(' ');
    auto reason = http::reason_phrase(static_cast<uint16_t>(status));
    // A status with no standard phrase, such as 599, gets "Unknown".
    out.append(reason.empty() ? std::string_view("Unknown") : reason);
    out.append("\r\n");
    const bool options = has_connection_options(server);
    bool length_kept = false;
    for (auto& f : server) {
        // Transfer-Encoding is hop-by-hop, so the server's own chunking never reaches the game;
        // the framing below replaces it.
        if (is_hop_by_hop(f.name) || (options && named_by_connection(server, f.name))) continue;
        if (f.name.size() == 14 && iequals(f.name, "Content-Length")) {
            // One is enough, and it must be right.
            if (framing != Framing::as_server || length_kept) continue;
            length_kept = true;
        }
        out.append(f.name);
        out.append(": ");
        out.append(f.value);
        out.append("\r\n");
    }
    switch (framing) {
        case Framing::length:
            out.append("Content-Length: ");
            append_number(out, length);
            out.append("\r\n");
            break;
        case Framing::chunked: out.append("Transfer-Encoding: chunked\r\n"); break;
        case Framing::as_server:
        case Framing::close: break;
    }
    // HTTP/1.1 keeps the connection open by default, so only a 1.0 answer needs keep-alive spelled
    // out.
    if (!keep_alive)
        out.append("Connection: close\r\n");
    else if (version == 10)
        out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
}

bool gunzip(std::string_view data, std::size_t limit, std::string& out) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept a gzip wrapper only.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
    out.clear();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // avail_in is a 32-bit field; tracker_text passes at most kTrackerCopyLimit bytes.
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), 0xffffffffu));
    char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const std::size_t got = sizeof buf - z.avail_out;
        // The size is checked before appending, so `out` never grows past `limit`.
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
    // Decoding stops at the end of the first gzip member; any input after it is ignored.
    return rc == Z_STREAM_END;
}

std::optional<std::string_view> tracker_text(const Fields& fields, std::string_view body, std::string& scratch) {
    // Only the first Content-Encoding header counts, and "gzip" is matched as a case-sensitive
    // substring, so "x-gzip" matches but "GZIP" does not.
    auto enc = std::find_if(fields.begin(), fields.end(),
                            [](const Field& f) { return iequals(f.name, "Content-Encoding"); });
    std::string_view text;
    if (enc != fields.end() && printable_ascii(enc->value) && enc->value.find("gzip") != std::string_view::npos) {
        // A compressed body over the limit is refused before inflating, and gunzip caps the
        // inflated text too.
        if (body.size() > kTrackerCopyLimit || !gunzip(body, kTrackerCopyLimit, scratch)) return std::nullopt;
        text = scratch;
    } else {
        if (body.size() > kTrackerCopyLimit) return std::nullopt;
        text = body;
    }
    // The view may point into `scratch`, which must outlive the returned text.
    if (!charset::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace sorvel::proxy
