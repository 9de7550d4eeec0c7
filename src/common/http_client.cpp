/*
 * A blocking HTTP client on libcurl that keeps a pool of easy handles and runs each request on the
 * calling thread. send_once checks the request, takes a handle and sets it up through the shared
 * transfer helpers. Its callbacks on_header and on_body fill a Transfer: they start it over for
 * each new response, stop early for head-only requests or oversized bodies, and hand the body to a
 * string or to the caller's BodySink. send chooses between letting libcurl follow redirects and
 * send_keeping_origin, which follows them one hop at a time.
 */
#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "common/curl_transfer.hpp"
#include "common/http_text.hpp"
#include "common/text.hpp"

namespace sorvel::http {

namespace {

// A Content-Length header may ask for at most this much up front; larger
// bodies still arrive, the buffer just grows as they do.
constexpr std::size_t kMaxReserve = std::size_t(256) << 20;
constexpr long kReceiveBuffer = 512 * 1024;

// What one transfer collects through libcurl's callbacks.
struct Transfer {
    std::string body;
    BodySink* sink = nullptr;
    bool sink_started = false;
    std::optional<uint64_t> max_body;  // see Request::max_body_bytes
    uint64_t received = 0;             // body bytes of the latest response
    bool over_limit = false;
    bool head_only = false;     // see Request::head_only
    bool follows = false;       // redirects are followed by libcurl
    bool stopped_after_head = false;
    transfer::ResponseHead head;  // of the latest response
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    switch (t->head.read(std::string_view(data, len))) {
        case transfer::ResponseHead::Line::status:  // a new response: start over
            // Otherwise the bodies of earlier 1xx or redirect responses would end up in front of
            // the final body.
            t->body.clear();
            t->received = 0;
            break;
        case transfer::ResponseHead::Line::end:
            // Returning 0 makes libcurl abort the transfer, and stopped_after_head lets send_once
            // count that as success. A redirect that libcurl will follow is let through, so the
            // stop applies to the final response.
            if (t->head_only && t->head.status >= 200 &&
                !(t->follows && transfer::is_redirect(t->head.status) && t->head.has_header("Location"))) {
                t->stopped_after_head = true;
                return 0;  // the final response's head is all that is wanted
            }
            if (t->head.status >= 200) {
                for (auto& [k, v] : t->head.headers) {
                    if (!iequals(k, "Content-Length")) continue;
                    unsigned long long cl = 0;
                    auto r = std::from_chars(v.data(), v.data() + v.size(), cl);
                    if (r.ec != std::errc()) continue;
                    const bool redirect = t->head.status >= 300 && t->head.status < 400;  // its body is not kept
                    // Example: a max_body of 1000 and a Content-Length of 5000 on a 200 aborts
                    // here; on a 301 it passes, and on_body still counts whatever bytes arrive.
                    if (t->max_body && !redirect && cl > *t->max_body) {
                        t->over_limit = true;  // refused before any of it is read
                        return 0;
                    }
                    if (!t->sink)
                        t->body.reserve(static_cast<std::size_t>(std::min<unsigned long long>(cl, kMaxReserve)));
                }
            }
            break;
        case transfer::ResponseHead::Line::field:
            break;
    }
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Written as a subtraction so no sum can overflow; received never exceeds max_body. Example:
    // limit 1000, received 900 and a 200-byte chunk gives 200 > 100, so the chunk is refused.
    if (t->max_body && size * n > *t->max_body - t->received) {
        t->over_limit = true;
        return 0;  // ends the transfer with a write error
    }
    t->received += size * n;
    if (t->sink) {
        // libcurl hands over only the final response's body.
        if (!t->sink_started) {
            t->sink_started = true;
            // start sees the head of the response this body belongs to, once and before the first
            // write; a false from start or write aborts the transfer.
            if (t->sink->start && !t->sink->start(t->head.status, t->head.headers)) return 0;
        }
        if (t->sink->write && !t->sink->write(std::string_view(data, size * n))) return 0;
        return size * n;
    }
    t->body.append(data, size * n);
    return size * n;
}

}  // namespace

struct Client::Impl {
    ClientOptions options;
    std::mutex m;
    std::vector<CURL*> idle;  // handles keep their connection caches between requests

    ~Impl() {
        for (CURL* h : idle) curl::lib().easy_cleanup(h);
    }
    // The lock covers only the pool. When no handle is idle, a new one is created outside the
    // lock, so concurrent requests each get their own.
    CURL* acquire() {
        {
            std::lock_guard lk(m);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return transfer::new_handle();
    }
    void release(CURL* h) {
        // The handle is reset before it re-enters the pool, so it carries no options from its last
        // request.
        transfer::reset_handle(h);
        std::lock_guard lk(m);
        idle.push_back(h);
    }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::build(ClientOptions options) {
    if (auto st = transfer::init_client(options); !st) return Err(st.error());
    std::shared_ptr<Client> c(new Client(std::move(options)));
    // One handle is made up front, so a client that cannot create handles fails here rather than
    // on its first request.
    CURL* h = transfer::new_handle();
    if (!h) return Err("HTTP client could not be initialised: no transfer handle");
    c->impl_->idle.push_back(h);
    return c;
}

Result<Response> Client::get(const std::string& url, std::optional<uint64_t> max_body_bytes) const {
    Request r;
    r.url = url;
    r.max_body_bytes = max_body_bytes;
    return send(r);
}

Result<Response> Client::send(const Request& req) const {
    const ClientOptions& o = impl_->options;
    // Origin-bound headers matter only when redirects may be followed; otherwise libcurl follows
    // any redirects itself.
    if (!req.origin_only_headers.empty() && o.max_redirects > 0) return send_keeping_origin(req);
    return send_once(req, o.max_redirects, o.timeout);
}

Result<Response> Client::send_once(const Request& req, int max_redirects,
                                   std::optional<std::chrono::milliseconds> timeout) const {
    if (auto st = transfer::check_request(req); !st) return Err(st.error());
    auto scheme = transfer::check_url(req.url);
    if (!scheme) return Err(scheme.error());

    // Only what the caller asked for: no form content type, no 100-continue.
    transfer::HeaderList hdrs;
    if (auto st = hdrs.build(req.headers, {"Content-Type", "Expect"}); !st) return Err(st.error());

    CURL* h = impl_->acquire();
    if (!h) return Err("HTTP client could not create a transfer");
    // Returns the handle to the pool on every exit path below.
    struct Release {
        Impl* impl;
        CURL* h;
        ~Release() { impl->release(h); }
    } release{impl_.get(), h};

    Transfer t;
    t.sink = req.body_sink;
    t.max_body = req.max_body_bytes;
    t.head_only = req.head_only;
    t.follows = max_redirects > 0;
    char errbuf[CURL_ERROR_SIZE];
    // Starts empty so that it holds only what libcurl writes during this transfer.
    errbuf[0] = '\0';

    transfer::configure(h, {impl_->options, req, *scheme, max_redirects, timeout, hdrs.get(), errbuf, &on_header,
                            &on_body, &t});
    // Set on every request because release resets the handle.
    curl::setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);

    CURLcode rc = curl::lib().easy_perform(h);
    if (t.stopped_after_head) rc = CURLE_OK;  // stopped on purpose, nothing went wrong

    std::optional<std::string> failure;
    if (t.over_limit) failure = "response body is larger than " + std::to_string(*t.max_body) + " bytes";
    auto r = transfer::outcome(h, rc, errbuf, t.head, t.body, max_redirects, std::move(failure));
    // A response with no body never reached on_body, so the sink's start is called here with the
    // final status and headers.
    if (rc == CURLE_OK && r && t.sink && !t.sink_started && t.sink->start) {
        t.sink_started = true;
        t.sink->start(r->status, r->headers);
    }
    return r;
}

namespace {

struct UrlHandle {
    CURLU* u = curl::lib().url();
    ~UrlHandle() { curl::lib().url_cleanup(u); }
    // Returns an empty string when the handle, the URL or the part is missing.
    std::string part(CURLUPart which, unsigned flags = 0) const {
        char* v = nullptr;
        std::string out;
        if (u && curl::lib().url_get(u, which, &v, flags) == CURLUE_OK && v) out = v;
        curl::lib().free(v);
        return out;
    }
};

// "scheme://host:port" with the default port filled in, lower case.
std::string origin_of(const std::string& url) {
    UrlHandle h;
    if (!h.u || curl::lib().url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    return to_lower_ascii(h.part(CURLUPART_SCHEME) + "://" + h.part(CURLUPART_HOST) + ":" +
                          h.part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

// The absolute URL a Location value names, seen from `base`.
Result<std::string> resolve_location(const std::string& base, const std::string& location) {
    UrlHandle h;
    if (!h.u || curl::lib().url_set(h.u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return Err("invalid redirect base");
    // Setting a URL on a handle that already holds one makes libcurl resolve it against the first,
    // so a relative Location such as "/next" becomes absolute.
    CURLUcode rc = curl::lib().url_set(h.u, CURLUPART_URL, location.c_str(), 0);
    if (rc != CURLUE_OK) return Err(std::string("invalid redirect target: ") + curl::lib().url_strerror(rc));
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
    // One deadline covers all hops together; each hop gets only what is left of it.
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
        // With max_redirects set to 0, libcurl returns each redirect as it is, so this loop
        // decides every hop.
        auto r = send_once(cur, 0, left);
        if (!r) return r;
        auto location = r->header("Location");
        if (!transfer::is_redirect(r->status) || !location) return r;
        // hop counts the redirects already followed. With max_redirects 2, the redirects answering
        // hops 0 and 1 are followed, and a third is refused.
        if (hop >= o.max_redirects)
            return Err("Maximum (" + std::to_string(o.max_redirects) + ") redirects followed");
        auto next = resolve_location(cur.url, *location);
        if (!next) return Err(next.error());
        if (auto scheme = transfer::check_url(*next); !scheme) return Err(scheme.error());
        // The comparison is always with the first request's origin, and headers removed once stay
        // removed even if a later hop returns there.
        if (origin_of(*next) != origin) {
            std::erase_if(cur.headers, [&](const auto& h) {
                return std::any_of(req.origin_only_headers.begin(), req.origin_only_headers.end(),
                                   [&](const std::string& n) { return iequals(n, h.first); });
            });
        }
        cur.url = std::move(*next);
        // A 303 turns any method but HEAD into a GET without a body; a 301 or 302 does so only for
        // POST; other redirects such as 307 or 308 keep the method and body.
        bool to_get = (r->status == 303 && cur.method != "HEAD") ||
                      ((r->status == 301 || r->status == 302) && cur.method == "POST");
        if (to_get) {
            cur.method = "GET";
            cur.body.reset();
        }
    }
}

}  // namespace sorvel::http
