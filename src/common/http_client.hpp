#pragma once
// Blocking HTTP client on libcurl. One client per command call; a client may
// be shared by that call's tasks (requests from several threads at once).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace sorvel::http {

// Answers that are records or lists (server lists, CDN lists, mod
// information, mod and module lists, the update manifest, name tables,
// sign-in answers) are a few KiB; a longer body is not read further.
inline constexpr uint64_t kMaxRecordAnswerBytes = uint64_t{32} << 20;

struct ClientOptions {
    std::optional<std::string> user_agent;            // none: no User-Agent header
    std::optional<std::chrono::milliseconds> timeout;  // whole request, connect to last body byte
    int max_redirects = 10;
    bool verify_certificates = true;
    // Connecting (TLS included) may take this long; none: no bound of its own.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // A transfer that moves less than a byte a second for this long ends
    // ("Operation too slow"); none: no such bound.
    std::optional<std::chrono::seconds> stall_timeout;
};

// Takes a response body as it arrives, in place of Response::body, so that
// large bodies need not be held in memory.
struct BodySink {
    // Called once per request, before the first body byte (or after the
    // transfer when the body is empty), with the final response's status and
    // headers. false: the body is not wanted; the transfer stops there.
    std::function<bool(uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers)> start;
    // Each piece of the body in order; false stops the transfer, which then
    // ends with a body_error.
    std::function<bool(std::string_view bytes)> write;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::optional<std::string> body;
    // Names of headers in `headers` (any case) sent only to the origin of
    // `url`: once a redirect leads to another scheme, host or port they are
    // left out of that request and every later one.
    std::vector<std::string> origin_only_headers;
    // Not owned; must outlive send(). Null: the body lands in Response::body.
    BodySink* body_sink = nullptr;
    // A response body longer than this is not read further: the response
    // comes back with body_error set ("response body is larger than N bytes").
    std::optional<uint64_t> max_body_bytes;
    // The transfer ends as soon as the final response's status line and
    // headers have arrived; the response comes back without its body.
    // Redirects that are followed are still followed.
    bool head_only = false;
};

struct Response {
    uint16_t status = 0;
    std::string reason;  // standard reason phrase of `status`
    std::vector<std::pair<std::string, std::string>> headers;  // as received, final response
    std::string body;  // raw bytes received (empty when a body sink took them)
    // Set when the status line and headers arrived but the body did not
    // complete (time-out, connection cut, decoding failure).
    std::optional<std::string> body_error;

    bool success() const { return status >= 200 && status <= 299; }
    // "404 Not Found"
    std::string status_text() const;
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive, last value
    // The whole body, or body_error.
    Result<std::string> bytes() const;
    // The body decoded by the charset the response declares (UTF-8 when none),
    // invalid sequences replaced with U+FFFD; or body_error.
    Result<std::string> text() const;
};

class Client {
public:
    // Fails with the client's own description when it cannot be built.
    static Result<std::shared_ptr<Client>> build(ClientOptions options);
    ~Client();

    // No response at all (bad URL, unreachable, TLS failure, time-out before
    // the headers, refused scheme): the error is the client's description.
    Result<Response> send(const Request& request) const;
    Result<Response> get(const std::string& url, std::optional<uint64_t> max_body_bytes = std::nullopt) const;

private:
    explicit Client(ClientOptions options);
    Result<Response> send_once(const Request& request, int max_redirects,
                               std::optional<std::chrono::milliseconds> timeout) const;
    Result<Response> send_keeping_origin(const Request& request) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Standard reason phrase for a status code ("" when unknown).
std::string_view reason_phrase(uint16_t status);

}  // namespace sorvel::http
