/*
 * Helpers around one libcurl easy transfer. They check a request, its URL and the client options,
 * build the request's header list, and set every option of a handle from a Setup. They also parse
 * the response head line by line and turn the finished transfer's code into a Response or an
 * error. The head that read() fills from the header callback is what outcome() judges, so every
 * head line has to pass through read() first.
 */
#include "common/curl_transfer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/http_text.hpp"
#include "common/text.hpp"

namespace sorvel::http::transfer {

namespace {

// libcurl always has a connect time-out (300 s by default); "none" is this.
constexpr long kNoConnectTimeoutMs = 0x7fffffffL;

// Leading blanks are only space and tab, but CR and LF are also cut at the end, because a header
// line arrives with its line break: "200 OK\r\n" becomes "200 OK".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The lower-case name wins; a variable that is set but empty counts as unset, so an empty
// http_proxy still lets HTTP_PROXY apply.
std::string env_value(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "";
}

}  // namespace

Status init_client(const ClientOptions& options) {
    std::string why;
    // Opening libcurl here is what makes every later lib() call valid.
    if (!curl::open(&why)) return Err("HTTP client could not be initialised: " + why);
    if (options.user_agent && !is_field_value(*options.user_agent))
        return Err("invalid user agent: line breaks are not allowed");
    return {};
}

Status check_request(const Request& req) {
    if (!is_token(req.method)) return Err("invalid request method");
    // Every header is checked before anything is sent, so one bad name or value refuses the whole
    // request.
    for (auto& [k, v] : req.headers) {
        if (!is_token(k)) return Err("invalid header name");
        if (!is_field_value(v)) return Err("invalid value of header " + k);
    }
    return {};
}

Result<std::string> check_url(const std::string& url) {
    if (url.empty()) return Err("invalid URL: empty");
    CURLU* u = curl::lib().url();
    if (!u) return Err("invalid URL: out of memory");
    CURLUcode rc = curl::lib().url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        curl::lib().url_cleanup(u);
        // A failed parse with no "://" is taken for a relative URL, so "a/b" gets the relative-URL
        // message rather than libcurl's text.
        bool relative = url.find("://") == std::string::npos;
        return Err(relative ? std::string("invalid URL: relative URL without a base")
                            : std::string("invalid URL: ") + curl::lib().url_strerror(rc));
    }
    char* scheme = nullptr;
    std::string s;
    // When the scheme cannot be read, s stays empty and is refused below with an empty name.
    if (curl::lib().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
        s = scheme;
        curl::lib().free(scheme);
    }
    curl::lib().url_cleanup(u);
    s = to_lower_ascii(std::move(s));
    if (s != "http" && s != "https") return Err("URL scheme is not allowed: " + s);
    return s;
}

bool is_redirect(uint16_t status) {
    // 304 and 305 are not counted as redirects.
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HeaderList::~HeaderList() { curl::lib().slist_free_all(list_); }

bool HeaderList::add(const std::string& line) {
    // On failure slist_append leaves the old list as it was, so list_ is replaced only on success
    // and the destructor still frees all that was built.
    curl_slist* next = curl::lib().slist_append(list_, line.c_str());
    if (!next) return false;
    list_ = next;
    return true;
}

Status HeaderList::build(const std::vector<std::pair<std::string, std::string>>& headers,
                         std::initializer_list<const char*> suppress) {
    for (auto& [k, v] : headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        if (!add(v.empty() ? k + ";" : k + ": " + v)) return Err("out of memory");
    }
    // For each suppressed name the caller did not set, "Name:" with nothing after the colon tells
    // libcurl to drop the header it would add itself; the comparison ignores case.
    for (const char* name : suppress) {
        bool present = std::any_of(headers.begin(), headers.end(), [&](auto& h) { return iequals(h.first, name); });
        if (!present && !add(std::string(name) + ":")) return Err("out of memory");
    }
    return {};
}

CURL* new_handle() {
    CURL* h = curl::lib().easy_init();
    if (h) curl::setopt(h, CURLOPT_NOSIGNAL, 1L);
    return h;
}

void reset_handle(CURL* h) {
    // easy_reset clears every option, NOSIGNAL too, so it is set again.
    curl::lib().easy_reset(h);
    curl::setopt(h, CURLOPT_NOSIGNAL, 1L);
}

void configure(CURL* h, const Setup& s) {
    const ClientOptions& o = s.options;
    const Request& req = s.request;
    // libcurl writes its error text into errbuf, which must therefore stay alive as long as the
    // transfer.
    curl::setopt(h, CURLOPT_ERRORBUFFER, s.errbuf);
    curl::setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl::setopt(h, CURLOPT_URL, req.url.c_str());
    // The first request and every followed redirect are limited to http and https, so a Location
    // header cannot lead to another protocol.
    curl::setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl::setopt(h, CURLOPT_FOLLOWLOCATION, s.max_redirects > 0 ? 1L : 0L);
    if (s.max_redirects > 0) curl::setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(s.max_redirects));
    curl::setopt(h, CURLOPT_SSL_VERIFYPEER, o.verify_certificates ? 1L : 0L);
    curl::setopt(h, CURLOPT_SSL_VERIFYHOST, o.verify_certificates ? 2L : 0L);
    if (s.timeout) {
        // A timeout of 0 ms means none to libcurl, so the shortest is 1 ms; the same limit caps
        // the connect phase.
        long ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, s.timeout->count()));
        curl::setopt(h, CURLOPT_TIMEOUT_MS, ms);
        curl::setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    } else {
        curl::setopt(h, CURLOPT_TIMEOUT_MS, 0L);
        curl::setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kNoConnectTimeoutMs);
    }
    if (o.connect_timeout) {
        auto ms = std::max<std::chrono::milliseconds::rep>(1, o.connect_timeout->count());
        // The connect limit never exceeds the whole limit: a 10 s connect time-out with a 3 s
        // total gives 3000 ms.
        if (s.timeout) ms = std::min(ms, std::max<std::chrono::milliseconds::rep>(1, s.timeout->count()));
        curl::setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
    }
    if (o.stall_timeout) {
        const auto secs = std::max<std::chrono::seconds::rep>(1, o.stall_timeout->count());
        // Fewer than 1 byte per second over secs seconds ends the transfer, that is, a stall of
        // that length.
        curl::setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl::setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(secs));
    }
    if (o.user_agent) curl::setopt(h, CURLOPT_USERAGENT, o.user_agent->c_str());

    // Proxies from the environment, lower-case names first. libcurl alone
    // would skip upper-case HTTP_PROXY, so the choice is made here and its
    // own look-up is switched off ("" = no proxy, no exceptions).
    std::string proxy = s.scheme == "https" ? env_value("https_proxy", "HTTPS_PROXY")
                                            : env_value("http_proxy", "HTTP_PROXY");
    if (proxy.empty()) proxy = env_value("all_proxy", "ALL_PROXY");
    const std::string no_proxy = env_value("no_proxy", "NO_PROXY");
    curl::setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl::setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    // The proxy's answer to CONNECT is kept from the header callback, so read() sees only the
    // server's heads.
    curl::setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl::setopt(h, CURLOPT_HTTPHEADER, s.headers);
    curl::setopt(h, CURLOPT_HEADERFUNCTION, s.on_header);
    curl::setopt(h, CURLOPT_HEADERDATA, s.user);
    curl::setopt(h, CURLOPT_WRITEFUNCTION, s.on_body);
    curl::setopt(h, CURLOPT_WRITEDATA, s.user);

    // POSTFIELDS keeps the pointer without copying, so req.body, or this static empty string, must
    // outlive the transfer.
    static const std::string kNoBody;
    const std::string& body = req.body ? *req.body : kNoBody;
    auto set_body = [&] {
        curl::setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl::setopt(h, CURLOPT_POSTFIELDS, body.data());
    };
    if (req.method == "GET") {
        curl::setopt(h, CURLOPT_HTTPGET, 1L);
        if (req.body) {
            set_body();
            // Setting a body makes libcurl send POST, so the method name is forced back to GET.
            curl::setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
        }
    } else if (req.method == "HEAD") {
        curl::setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        set_body();  // plain POST: 301/302/303 turn it into GET, as browsers do
    } else {
        if (req.body) set_body();
        // Any other method is sent by name, with a body only when one is given.
        curl::setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
}

ResponseHead::Line ResponseHead::read(std::string_view line) {
    // Each status line starts a new head, because libcurl passes every head (redirects, 1xx
    // answers) to the callback; the last one is what outcome() sees.
    if (line.rfind("HTTP/", 0) == 0) {
        headers.clear();
        done = false;
        status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto code = trim(line.substr(sp + 1));
            unsigned v = 0;
            // Only the first three characters are read: "404 Not Found" gives 404, and a code that
            // is not numeric leaves status at 0.
            auto r = std::from_chars(code.data(), code.data() + std::min<std::size_t>(code.size(), 3), v);
            if (r.ec == std::errc() && v <= 999) status = static_cast<uint16_t>(v);
        }
        return Line::status;
    }
    if (trim(line).empty()) {
        done = true;
        return Line::end;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        // Obsolete line folding: continues the previous value.
        auto more = trim(line);
        if (!more.empty()) {
            headers.back().second += ' ';
            headers.back().second += more;
        }
        return Line::field;
    }
    auto colon = line.find(':');
    // A line without a colon, or starting with one, is dropped.
    if (colon != std::string_view::npos && colon > 0)
        headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return Line::field;
}

bool ResponseHead::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](auto& h) { return iequals(h.first, name); });
}

Result<Response> outcome(CURL* h, CURLcode rc, const char* errbuf, ResponseHead& head, std::string& body,
                         int max_redirects, std::optional<std::string> failure) {
    Response r;
    if (rc != CURLE_OK) {
        std::string why = failure ? std::move(*failure)
                                  : errbuf[0] ? std::string(errbuf) : std::string(curl::lib().easy_strerror(rc));
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        // The final response is one whose headers ended and that was not a
        // redirect being followed (a failed follow means no response).
        bool followed = max_redirects > 0 && is_redirect(head.status) && head.has_header("Location");
        // A complete final head means only the body failed: status and headers are kept and the
        // error goes to body_error, so a 200 head followed by a dropped connection gives status
        // 200 with body_error set.
        if (!head.done || head.status < 200 || followed) return Err(why);
        r.status = head.status;
        r.body_error = std::move(why);
    } else {
        long code = 0;
        curl::lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        // libcurl's own code is preferred; outside 1..999 the parsed head's status is used.
        r.status = static_cast<uint16_t>(code > 0 && code <= 999 ? code : head.status);
    }
    r.reason = std::string(reason_phrase(r.status));
    r.headers = std::move(head.headers);
    r.body = std::move(body);
    return r;
}

}  // namespace sorvel::http::transfer
