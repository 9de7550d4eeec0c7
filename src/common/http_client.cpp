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
        if (t->status >= 200) {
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
    t.max_body = req.max_body_bytes;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (o.max_redirects > 0) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
    } else {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.verify_certificates ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.verify_certificates ? 2L : 0L);
    if (o.timeout) {
        long ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, o.timeout->count()));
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
        bool followed = o.max_redirects > 0 && is_redirect(t.status) && t.has_header("Location");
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
    r.reason = std::string(reason_phrase(r.status));
    r.headers = std::move(t.headers);
    r.body = std::move(t.body);
    return r;
}

}  // namespace sorvel::http
