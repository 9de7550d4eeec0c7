#pragma once
// What the blocking and the non-blocking HTTP client do alike with libcurl:
// checking a request, setting up an easy handle for it, reading the
// response head as it arrives and turning a finished transfer into a
// response or an error. Only those two clients include this.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/curl_lib.hpp"
#include "common/http_client.hpp"

namespace sorvel::http::transfer {

// libcurl set up once per process, and the options a client is built with
// checked.
Status init_client(const ClientOptions& options);

// The method and the headers can be sent as they stand.
Status check_request(const Request& request);

// The scheme of an absolute http(s) URL ("http" or "https"), or why the URL
// is refused; a URL without "://" is refused as a relative one.
Result<std::string> check_url(const std::string& url);

bool is_redirect(uint16_t status);

// The request's headers as libcurl's list, in their order.
class HeaderList {
public:
    HeaderList() = default;
    ~HeaderList();
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    // Each of `suppress` that the request does not set itself goes as an
    // empty "Name:" line, which keeps libcurl from adding its own.
    Status build(const std::vector<std::pair<std::string, std::string>>& headers,
                 std::initializer_list<const char*> suppress);
    curl_slist* get() const { return list_; }

private:
    bool add(const std::string& line);
    curl_slist* list_ = nullptr;
};

using Callback = std::size_t (*)(char* data, std::size_t size, std::size_t n, void* user);

// Everything an easy handle is given for one request.
struct Setup {
    const ClientOptions& options;
    const Request& request;  // its body must outlive the transfer
    std::string_view scheme;  // from check_url
    int max_redirects;        // 0: redirects come back as they are
    std::optional<std::chrono::milliseconds> timeout;
    curl_slist* headers;
    char* errbuf;  // CURL_ERROR_SIZE bytes
    Callback on_header, on_body;
    void* user;  // handed to both callbacks
};

// URL, method and body, protocols, redirects, certificates, time-outs, user
// agent, proxies from the environment, headers and callbacks.
void configure(CURL* h, const Setup& s);

// A new handle, and a used one made as new, that never touch the process's
// signal dispositions: without CURLOPT_NOSIGNAL, libcurl swaps SIGPIPE to
// ignored and back around its work, also in curl_easy_cleanup, and two
// threads doing so at once can leave it swapped for the whole process.
CURL* new_handle();
void reset_handle(CURL* h);

// The latest response's status line and header fields, from the lines
// libcurl hands to the header callback.
struct ResponseHead {
    uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool done = false;  // its header block has ended

    enum class Line { status, end, field };
    // A status line starts a new response (after a 1xx or a redirect).
    Line read(std::string_view line);
    bool has_header(std::string_view name) const;
};

// What a finished transfer gives: the final response or, when none came,
// the error. A transfer that failed once the final response's head had come
// gives that response with body_error set: to `failure` when given, else to
// libcurl's text.
Result<Response> outcome(CURL* h, CURLcode rc, const char* errbuf, ResponseHead& head, std::string& body,
                         int max_redirects, std::optional<std::string> failure = std::nullopt);

}  // namespace sorvel::http::transfer
