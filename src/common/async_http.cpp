#include "common/async_http.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace sorvel::http {
namespace {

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

Result<std::string> url_scheme(const std::string& url) {
    if (url.empty()) return Err("invalid URL: empty");
    CURLU* u = curl_url();
    if (!u) return Err("invalid URL: out of memory");
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        curl_url_cleanup(u);
        return Err(std::string("invalid URL: ") + curl_url_strerror(rc));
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

bool is_redirect(uint16_t status) {
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One transfer: its request, what came back, and who to tell.
struct Transfer {
    uint64_t id = 0;
    CURL* h = nullptr;
    Request req;
    std::optional<std::string> refused;  // a request that is not sent: why
    AsyncClient::Done done;
    curl_slist* headers_out = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    uint16_t status = 0;
    bool headers_done = false;

    ~Transfer() { curl_slist_free_all(headers_out); }
    bool has_header(std::string_view name) const {
        return std::any_of(headers.begin(), headers.end(), [&](auto& kv) { return iequals(kv.first, name); });
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
        t->headers.clear();
        t->body.clear();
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
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        auto more = trim(line);
        if (!more.empty()) t->headers.back().second.append(" ").append(more);
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Transfer*>(user)->body.append(data, size * n);
    return size * n;
}

}  // namespace

struct AsyncClient::Impl {
    ClientOptions options;
    CURLM* multi = nullptr;
    std::thread thread;

    std::mutex m;  // the queues below and `stop`
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<uint64_t> cancels;
    bool stop = false;
    uint64_t next_id = 1;

    // The client's thread only.
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    std::vector<CURL*> spare;

    ~Impl() {
        for (auto& [h, t] : active) {
            curl_multi_remove_handle(multi, h);
            curl_easy_cleanup(h);
        }
        for (CURL* h : spare) curl_easy_cleanup(h);
        if (multi) curl_multi_cleanup(multi);
    }

    void wake() { curl_multi_wakeup(multi); }

    Result<void> configure(Transfer& t, const std::string& scheme) {
        CURL* h = t.h;
        const Request& req = t.req;
        bool has_content_type = false, has_expect = false, has_accept = false;
        for (auto& [k, v] : req.headers) {
            curl_slist* next = curl_slist_append(t.headers_out, (v.empty() ? k + ";" : k + ": " + v).c_str());
            if (!next) return Err("out of memory");
            t.headers_out = next;
            has_content_type |= iequals(k, "Content-Type");
            has_expect |= iequals(k, "Expect");
            has_accept |= iequals(k, "Accept");
        }
        // Only what the caller asked for: libcurl adds none of its own.
        for (auto [present, line] : {std::pair{has_content_type, "Content-Type:"}, std::pair{has_expect, "Expect:"},
                                     std::pair{has_accept, "Accept:"}}) {
            if (present) continue;
            curl_slist* next = curl_slist_append(t.headers_out, line);
            if (!next) return Err("out of memory");
            t.headers_out = next;
        }
        const ClientOptions& o = options;
        curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
        if (o.max_redirects > 0) curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.verify_certificates ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.verify_certificates ? 2L : 0L);
        if (o.timeout) {
            long ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, o.timeout->count()));
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
        } else {
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 0x7fffffffL);
        }
        if (o.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent->c_str());
        std::string proxy = scheme == "https" ? env_value("https_proxy", "HTTPS_PROXY")
                                              : env_value("http_proxy", "HTTP_PROXY");
        if (proxy.empty()) proxy = env_value("all_proxy", "ALL_PROXY");
        const std::string no_proxy = env_value("no_proxy", "NO_PROXY");
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers_out);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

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
            set_body();
        } else {
            if (req.body) set_body();
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        return {};
    }

    void finish(Transfer& t, CURLcode rc, Result<Response>& out) {
        if (rc != CURLE_OK) {
            std::string why = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
            while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
            bool followed = options.max_redirects > 0 && is_redirect(t.status) && t.has_header("Location");
            if (!t.headers_done || t.status < 200 || followed) {
                out = Err(why);
                return;
            }
            Response r;
            r.status = t.status;
            r.reason = std::string(reason_phrase(t.status));
            r.headers = std::move(t.headers);
            r.body = std::move(t.body);
            r.body_error = std::move(why);
            out = std::move(r);
            return;
        }
        Response r;
        long code = 0;
        curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &code);
        r.status = static_cast<uint16_t>(code > 0 && code <= 999 ? code : t.status);
        r.reason = std::string(reason_phrase(r.status));
        r.headers = std::move(t.headers);
        r.body = std::move(t.body);
        out = std::move(r);
    }

    void release(CURL* h) {
        curl_multi_remove_handle(multi, h);
        curl_easy_reset(h);
        if (spare.size() < 256)
            spare.push_back(h);
        else
            curl_easy_cleanup(h);
    }

    static void complete(Transfer& t, Result<Response> r) {
        try {
            if (t.done) t.done(std::move(r));
        } catch (...) {
            // A completion must not throw; nothing to tell if it does.
        }
    }

    void start(std::unique_ptr<Transfer> t) {
        if (t->refused) return complete(*t, Err(*t->refused));
        auto scheme = url_scheme(t->req.url);
        if (!scheme) return complete(*t, Err(scheme.error()));
        CURL* h = nullptr;
        if (!spare.empty()) {
            h = spare.back();
            spare.pop_back();
        } else {
            h = curl_easy_init();
        }
        if (!h) return complete(*t, Err("HTTP client could not create a transfer"));
        t->h = h;
        if (auto st = configure(*t, *scheme); !st) {
            curl_easy_reset(h);
            spare.push_back(h);
            return complete(*t, Err(st.error()));
        }
        if (curl_multi_add_handle(multi, h) != CURLM_OK) {
            curl_easy_reset(h);
            spare.push_back(h);
            return complete(*t, Err("HTTP client could not start a transfer"));
        }
        active.emplace(h, std::move(t));
    }

    void run() {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            std::vector<uint64_t> gone;
            {
                std::lock_guard lk(m);
                if (stop) return;
                fresh.swap(incoming);
                gone.swap(cancels);
            }
            for (auto& t : fresh) start(std::move(t));
            for (uint64_t id : gone) {
                for (auto it = active.begin(); it != active.end(); ++it) {
                    if (it->second->id != id) continue;
                    CURL* h = it->first;
                    active.erase(it);
                    release(h);
                    break;
                }
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active.find(msg->easy_handle);
                if (it == active.end()) continue;
                std::unique_ptr<Transfer> t = std::move(it->second);
                active.erase(it);
                Result<Response> r = Err("");
                finish(*t, msg->data.result, r);
                release(t->h);
                complete(*t, std::move(r));
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

Result<std::shared_ptr<AsyncClient>> AsyncClient::build(ClientOptions options) {
    static std::once_flag once;
    static CURLcode init_rc = CURLE_OK;
    std::call_once(once, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_rc != CURLE_OK)
        return Err(std::string("HTTP client could not be initialised: ") + curl_easy_strerror(init_rc));
    if (options.user_agent && !is_field_value(*options.user_agent))
        return Err("invalid user agent: line breaks are not allowed");
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->multi = curl_multi_init();
    if (!impl->multi) return Err("HTTP client could not be initialised: no multi handle");
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, 256L);
    try {
        // The thread shares the state, so a client dropped from one of its
        // own completions leaves it to the thread to end.
        impl->thread = std::thread([impl] { impl->run(); });
        pthread_setname_np(impl->thread.native_handle(), "sorvel-http");
    } catch (const std::system_error& e) {
        return Err(std::string("HTTP client could not start: ") + e.what());
    }
    std::shared_ptr<AsyncClient> c(new AsyncClient());
    c->impl_ = std::move(impl);
    return c;
}

AsyncClient::~AsyncClient() {
    if (!impl_) return;
    {
        std::lock_guard lk(impl_->m);
        impl_->stop = true;
    }
    impl_->wake();
    if (impl_->thread.joinable()) {
        if (impl_->thread.get_id() == std::this_thread::get_id()) {
            impl_->thread.detach();
        } else {
            impl_->thread.join();
        }
    }
}

uint64_t AsyncClient::send(Request request, Done done) {
    auto t = std::make_unique<Transfer>();
    t->req = std::move(request);
    t->done = std::move(done);
    // A refused request is answered on the client's thread like any other.
    if (!is_token(t->req.method)) t->refused = "invalid request method";
    for (auto& [k, v] : t->req.headers) {
        if (t->refused) break;
        if (!is_token(k))
            t->refused = "invalid header name";
        else if (!is_field_value(v))
            t->refused = "invalid value of header " + k;
    }
    uint64_t id;
    {
        std::lock_guard lk(impl_->m);
        id = impl_->next_id++;
        t->id = id;
        impl_->incoming.push_back(std::move(t));
    }
    impl_->wake();
    return id;
}

void AsyncClient::cancel(uint64_t id) {
    {
        std::lock_guard lk(impl_->m);
        auto it = std::find_if(impl_->incoming.begin(), impl_->incoming.end(), [&](auto& t) { return t->id == id; });
        if (it != impl_->incoming.end()) {
            impl_->incoming.erase(it);
            return;
        }
        impl_->cancels.push_back(id);
    }
    impl_->wake();
}

}  // namespace sorvel::http
