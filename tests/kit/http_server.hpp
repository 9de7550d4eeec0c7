#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests (Boost.Beast), on a port the
// system chooses. Routes answer from memory; behaviours simulate faults.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::testkit {

// Holds requests open until opened, so tests can see how many run at once.
// A request held at a gate has been read and recorded but gets no answer yet.
class Gate {
public:
    void open();
    bool is_open() const;
    std::size_t waiting() const;       // requests held right now
    std::size_t peak_waiting() const;  // most requests held at one time
    // Waits until at least n requests are held, the gate opens or the time-out
    // passes; true when n were held.
    bool wait_for_waiting(std::size_t n, std::chrono::milliseconds timeout) const;

    // Used by the server: blocks until the gate is open.
    void pass();

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool open_ = false;
    std::size_t waiting_ = 0;
    std::size_t peak_ = 0;
};

struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Type
    // Faults:
    std::chrono::milliseconds delay_headers{0};  // wait before sending anything
    std::size_t cut_after = SIZE_MAX;            // declare full length, send this many body bytes, close
    std::chrono::milliseconds stall_body{0};     // send headers, then stall this long before the body
    // Held (before anything is sent) until this gate opens.
    std::shared_ptr<Gate> gate;
    // Held after the headers and the first body_gate_at body bytes, until
    // this gate opens; then the rest of the body follows.
    std::shared_ptr<Gate> body_gate;
    std::size_t body_gate_at = 0;
};

// A plain answer: a status, a body and the headers given.
inline Reply answer(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query (absolute form when sent to a proxy)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The first value of a request header (name in any case).
std::optional<std::string> header_of(const RecordedRequest& r, std::string_view name);

class HttpServer {
public:
    HttpServer();  // starts listening at once
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    // Exact path (without query) -> reply. Unknown paths answer 404.
    // An absolute-form target (proxy request) is routed by its path.
    void route(const std::string& path, Reply reply);
    // Dynamic handler, tried before the fixed routes; return false to fall through.
    void handler(std::function<bool(const RecordedRequest&, Reply&)> fn);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count(const std::string& path) const;
    std::size_t peak_connections() const;  // most connections open at one time
    std::size_t peak_in_flight() const;    // most requests being answered at one time

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A chain of redirects: "/hop/N" answers `status` with Location "/hop/N-1",
// and "/hop/0" answers 200 "end". Takes the server's handler.
void serve_hops(HttpServer& server, unsigned status);

}  // namespace sorvel::testkit
