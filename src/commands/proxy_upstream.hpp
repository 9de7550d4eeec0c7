#pragma once
// The proxy's way to the game server, one per proxy start. Each connection
// of the game gets a link of its own that carries its requests one after
// the other: to a plain-HTTP server reached without an outside proxy, over
// one kept-alive connection driven on the game connection's own strand; to
// any other (HTTPS, or through a proxy named in the environment), through
// the libcurl client shared by the whole proxy, on the blocking pool. The
// answer's body is read piece by piece as the game connection asks for it,
// so what the server sends is never held beyond what the caller keeps.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "commands/proxy_forward.hpp"
#include "common/result.hpp"

namespace sorvel::proxy {

struct OutRequest {
    std::string_view method;          // as sent
    std::string_view path_and_query;  // starts with "/"
    const Fields* fields = nullptr;   // the headers to send, Host and framing left out
    std::string_view body;            // kept by the caller until the head has come
    bool send_length = false;         // Content-Length also for an empty body
};

struct AnswerHead {
    unsigned status = 0;
    Fields fields;                   // in the server's order; valid until the next send
    std::optional<uint64_t> length;  // the body's length when the server told it
    bool no_body = false;            // HEAD, 204, 304: no body follows
};

// failed: the body was cut short; timed_out: no byte came for the stall time.
enum class BodyStep { more, done, failed, timed_out };

// How long the way to the server may wait.
struct UpstreamTimes {
    // Without a byte moving while the server is awaited (connecting, sending
    // the request, waiting for the head or for the body): the request ends.
    std::chrono::milliseconds stall{60000};
    // Connecting (TLS included) through libcurl.
    std::chrono::milliseconds connect{30000};
    // Connecting to one address of the name on the direct way, before the
    // next is tried; the last one is bounded by `stall` alone.
    std::chrono::milliseconds connect_each{5000};
};

class UpstreamLink {
public:
    // `head` is null when no answer came; `error` says why, and `timed_out`
    // whether it was the stall time (or the connect time-out) that ended it.
    using HeadDone = std::function<void(const AnswerHead* head, std::string_view error, bool timed_out)>;
    using BodyDone = std::function<void(BodyStep)>;
    virtual ~UpstreamLink() = default;
    // Callbacks run once each, on the link's executor, never inside the call
    // that started them, and not at all after cancel().
    virtual void send(const OutRequest& request, HeadDone done) = 0;
    // Appends the next bytes of the body to `into` (about `room` at most):
    // more, done when the body is complete, failed when it was cut short,
    // timed_out when it stalled.
    virtual void read_body(std::string& into, std::size_t room, BodyDone done) = 0;
    // The game has gone: the transfer stops and its connection is closed.
    virtual void cancel() = 0;
};

class Upstream {
public:
    virtual ~Upstream() = default;
    virtual std::unique_ptr<UpstreamLink> open(boost::asio::io_context::executor_type exec) = 0;
};

// For tests: the direct way takes the addresses of `host` (in this order;
// none: the name is not found) from `lookup`, called on the blocking pool in
// place of the system's lookup. An empty function hands the name back.
void set_lookup_for_tests(const std::string& host, std::function<std::vector<std::string>()> lookup);

// `base`: "http(s)://host[:port]" without a trailing "/".
Result<std::shared_ptr<Upstream>> make_upstream(const std::string& base, UpstreamTimes times = {});

}  // namespace sorvel::proxy
