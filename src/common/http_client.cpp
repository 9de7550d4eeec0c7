#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace sorvel::http {

namespace {

// A Content-Length header may ask for at most this much up front; larger
// bodies still arrive, the buffer just grows as they do.
constexpr std::size_t kMaxReserve = std::size_t(256) << 20;
constexpr long kReceiveBuffer = 512 * 1024;
// libcurl always has a connect time-out (300 s by default); "none" is this.
constexpr long kNoConnectTimeoutMs = 0x7fffffffL;

Status global_init() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) return Err(std::string("HTTP client could not be initialised: ") + curl_easy_strerror(rc));
    return {};
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F) return false;
        if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

bool is_field_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Scheme of an absolute http(s) URL, or why it is refused.
Result<std::string> check_url(const std::string& url) {
    if (url.empty()) return Err("invalid URL: empty");
    CURLU* u = curl_url();
    if (!u) return Err("invalid URL: out of memory");
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        curl_url_cleanup(u);
        bool relative = url.find("://") == std::string::npos;
        return Err(relative ? std::string("invalid URL: relative URL without a base")
                            : std::string("invalid URL: ") + curl_url_strerror(rc));
    }
    char* scheme = nullptr;
    std::string s;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
        s = scheme;
        curl_free(scheme);
    }
    curl_url_cleanup(u);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s != "http" && s != "https") return Err("URL scheme is not allowed: " + s);
    return s;
}

std::string env_value(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "";
}

// What one transfer collects through libcurl's callbacks.
struct Transfer {
    std::string body;
    BodySink* sink = nullptr;
    bool sink_started = false;
    std::optional<uint64_t> max_body;  // see Request::max_body_bytes
    uint64_t received = 0;             // body bytes of the latest response
    bool over_limit = false;
    std::vector<std::pair<std::string, std::string>> headers;  // of the latest response
    uint16_t status = 0;
    bool headers_done = false;  // the latest response's header block has ended

    bool has_header(std::string_view name) const {
        return std::any_of(headers.begin(), headers.end(), [&](auto& h) { return iequals(h.first, name); });
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a 1xx or a redirect): start over.
        t->headers.clear();
        t->body.clear();
        t->received = 0;
        t->headers_done = false;
        t->status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto code = trim(line.substr(sp + 1));
            unsigned v = 0;
            auto r = std::from_chars(code.data(), code.data() + std::min<std::size_t>(code.size(), 3), v);
            if (r.ec == std::errc() && v <= 999) t->status = static_cast<uint16_t>(v);
        }
        return len;
    }
    if (trim(line).empty()) {
        t->headers_done = true;
        if (t->status >= 200 && !t->sink) {
            for (auto& [k, v] : t->headers) {
                if (!iequals(k, "Content-Length")) continue;
                unsigned long long cl = 0;
                auto r = std::from_chars(v.data(), v.data() + v.size(), cl);
                if (r.ec != std::errc()) continue;
                const bool redirect = t->status >= 300 && t->status < 400;  // its body is not kept
                if (t->max_body && !redirect && cl > *t->max_body) {
                    t->over_limit = true;  // refused before any of it is read
                    return 0;
                }
                t->body.reserve(static_cast<std::size_t>(std::min<unsigned long long>(cl, kMaxReserve)));
            }
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        // Obsolete line folding: continues the previous value.
        auto more = trim(line);
        if (!more.empty()) {
            t->headers.back().second += ' ';
            t->headers.back().second += more;
        }
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->max_body && size * n > *t->max_body - t->received) {
        t->over_limit = true;
        return 0;  // ends the transfer with a write error
    }
    t->received += size * n;
    if (t->sink) {
        // libcurl hands over only the final response's body.
        if (!t->sink_started) {
            t->sink_started = true;
            if (t->sink->start && !t->sink->start(t->status, t->headers)) return 0;
        }
        if (t->sink->write && !t->sink->write(std::string_view(data, size * n))) return 0;
        return size * n;
    }
    t->body.append(data, size * n);
    return size * n;
}

struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

bool is_redirect(uint16_t status) {
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct Client::Impl {
    ClientOptions options;
    std::mutex m;
    std::vector<CURL*> idle;  // handles keep their connection caches between requests

    ~Impl() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
    CURL* acquire() {
        {
            std::lock_guard lk(m);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    void release(CURL* h) {
        curl_easy_reset(h);
        std::lock_guard lk(m);
        idle.push_back(h);
    }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::build(ClientOptions options) {
    if (auto st = global_init(); !st) return Err(st.error());
    if (options.user_agent && !is_field_value(*options.user_agent))
        return Err("invalid user agent: line breaks are not allowed");
    std::shared_ptr<Client> c(new Client(std::move(options)));
    CURL* h = curl_easy_init();
    if (!h) return Err("HTTP client could not be initialised: no transfer handle");
    c->impl_->idle.push_back(h);
    return c;
}

Result<Response> Client::get(const std::string& url) const {
    Request r;
    r.url = url;
    return send(r);
}

Result<Response> Client::send(const Request& req) const {
    const ClientOptions& o = impl_->options;
    if (!req.origin_only_headers.empty() && o.max_redirects > 0) return send_keeping_origin(req);
    return send_once(req, o.max_redirects, o.timeout);
}

Result<Response> Client::send_once(const Request& req, int max_redirects,
                                   std::optional<std::chrono::milliseconds> timeout) const {
    const ClientOptions& o = impl_->options;
    if (!is_token(req.method)) return Err("invalid request method");
    for (auto& [k, v] : req.headers) {
        if (!is_token(k)) return Err("invalid header name");
        if (!is_field_value(v)) return Err("invalid value of header " + k);
    }
    auto scheme = check_url(req.url);
    if (!scheme) return Err(scheme.error());

    SlistGuard hdrs;
    bool has_content_type = false, has_expect = false;
    for (auto& [k, v] : req.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        if (!hdrs.add(v.empty() ? k + ";" : k + ": " + v)) return Err("out of memory");
        has_content_type |= iequals(k, "Content-Type");
        has_expect |= iequals(k, "Expect");
    }
    // Only what the caller asked for: no form content type, no 100-continue.
    if (!has_content_type && !hdrs.add("Content-Type:")) return Err("out of memory");
    if (!has_expect && !hdrs.add("Expect:")) return Err("out of memory");

    CURL* h = impl_->acquire();
    if (!h) return Err("HTTP client could not create a transfer");
    struct Release {
        Impl* impl;
        CURL* h;
        ~Release() { impl->release(h); }
    } release{impl_.get(), h};

    Transfer t;
    t.sink = req.body_sink;
    t.max_body = req.max_body_bytes;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (max_redirects > 0) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
    } else {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.verify_certificates ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.verify_certificates ? 2L : 0L);
    if (timeout) {
        long ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, timeout->count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    } else {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kNoConnectTimeoutMs);
    }
    if (o.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent->c_str());

    // Proxies from the environment, lower-case names first. libcurl alone
    // would skip upper-case HTTP_PROXY, so the choice is made here and its
    // own look-up is switched off ("" = no proxy, no exceptions).
    std::string proxy = *scheme == "https" ? env_value("https_proxy", "HTTPS_PROXY")
                                           : env_value("http_proxy", "HTTP_PROXY");
    if (proxy.empty()) proxy = env_value("all_proxy", "ALL_PROXY");
    std::string no_proxy = env_value("no_proxy", "NO_PROXY");
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);

    static const std::string kNoBody;
    const std::string& body = req.body ? *req.body : kNoBody;
    auto set_body = [&] {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    };
    if (req.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        if (req.body) {
            set_body();
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
        }
    } else if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        set_body();  // plain POST: 301/302/303 turn it into GET, as browsers do
    } else {
        if (req.body) set_body();
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);

    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (t.over_limit) {
            why = "response body is larger than " + std::to_string(*t.max_body) + " bytes";
        }
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        // The final response is one whose headers ended and that was not a
        // redirect being followed (a failed follow means no response).
        bool followed = max_redirects > 0 && is_redirect(t.status) && t.has_header("Location");
        if (!t.headers_done || t.status < 200 || followed) return Err(why);
        Response r;
        r.status = t.status;
        r.reason = std::string(reason_phrase(t.status));
        r.headers = std::move(t.headers);
        r.body = std::move(t.body);
        r.body_error = std::move(why);
        return r;
    }

    Response r;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    r.status = static_cast<uint16_t>(code > 0 && code <= 999 ? code : t.status);
    if (t.sink && !t.sink_started && t.sink->start) {
        t.sink_started = true;
        t.sink->start(r.status, t.headers);
    }
    r.reason = std::string(reason_phrase(r.status));
    r.headers = std::move(t.headers);
    r.body = std::move(t.body);
    return r;
}

namespace {

struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
    std::string part(CURLUPart which, unsigned flags = 0) const {
        char* v = nullptr;
        std::string out;
        if (u && curl_url_get(u, which, &v, flags) == CURLUE_OK && v) out = v;
        curl_free(v);
        return out;
    }
};

// "scheme://host:port" with the default port filled in, lower case.
std::string origin_of(const std::string& url) {
    UrlHandle h;
    if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    std::string o = h.part(CURLUPART_SCHEME) + "://" + h.part(CURLUPART_HOST) + ":" +
                    h.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

// The absolute URL a Location value names, seen from `base`.
Result<std::string> resolve_location(const std::string& base, const std::string& location) {
    UrlHandle h;
    if (!h.u || curl_url_set(h.u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return Err("invalid redirect base");
    CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, location.c_str(), 0);
    if (rc != CURLUE_OK) return Err(std::string("invalid redirect target: ") + curl_url_strerror(rc));
    return h.part(CURLUPART_URL);
}

}  // namespace

// Follows redirects one request at a time so that headers bound to the
// first origin can be left out once a redirect leaves it. The method and
// body change on a redirect as libcurl's own following does.
Result<Response> Client::send_keeping_origin(const Request& req) const {
    using clock = std::chrono::steady_clock;
    const ClientOptions& o = impl_->options;
    std::optional<clock::time_point> deadline;
    if (o.timeout) deadline = clock::now() + *o.timeout;
    const std::string origin = origin_of(req.url);
    Request cur = req;
    cur.origin_only_headers.clear();
    for (int hop = 0;; ++hop) {
        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
            if (left->count() <= 0)
                return Err("Operation timed out after " + std::to_string(o.timeout->count()) + " milliseconds");
        }
        auto r = send_once(cur, 0, left);
        if (!r) return r;
        auto location = r->header("Location");
        if (!is_redirect(r->status) || !location) return r;
        if (hop >= o.max_redirects)
            return Err("Maximum (" + std::to_string(o.max_redirects) + ") redirects followed");
        auto next = resolve_location(cur.url, *location);
        if (!next) return Err(next.error());
        if (auto scheme = check_url(*next); !scheme) return Err(scheme.error());
        if (origin_of(*next) != origin) {
            std::erase_if(cur.headers, [&](const auto& h) {
                return std::any_of(req.origin_only_headers.begin(), req.origin_only_headers.end(),
                                   [&](const std::string& n) { return iequals(n, h.first); });
            });
        }
        cur.url = std::move(*next);
        bool to_get = (r->status == 303 && cur.method != "HEAD") ||
                      ((r->status == 301 || r->status == 302) && cur.method == "POST");
        if (to_get) {
            cur.method = "GET";
            cur.body.reset();
        }
    }
}

}  // namespace sorvel::http
