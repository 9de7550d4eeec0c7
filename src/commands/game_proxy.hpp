#pragma once
// The local game proxy: an HTTP/1.1 server on 127.0.0.1 that forwards the
// game's requests to its server, hands a text copy of every answer to the
// game-state tracker and tells the page when the game has started its
// session.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/app_handle.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"

namespace sorvel {

class ProxyServer;

// The running proxy (its accept loop), and the application handle through
// which it reaches the page and the window.
extern Guarded<std::shared_ptr<ProxyServer>> PROXY_HANDLE;
extern Guarded<std::shared_ptr<AppHandle>> APP_HANDLE;

struct ServerAddress {
    std::string upstream_base;  // "http(s)://host[:port]", no trailing "/"
    std::string request_path;   // from the first "/" after the host; "/" when none
};
ServerAddress split_server_address(const std::string& server_ip);

// How long a connection of the game may take, how many may be open and how
// much of the server's answers they may hold.
struct ProxyLimits {
    // From a request's first byte (from the connection's start for its first
    // request) until its head and body have been read.
    std::chrono::milliseconds header_timeout{30000};
    // Between an answer and the first byte of the next request.
    std::chrono::milliseconds idle_timeout{30000};
    // An answer the game takes no byte of for this long ends its connection
    // (with a reset: the answer is cut).
    std::chrono::milliseconds write_timeout{30000};
    // The server sends no byte for this long while it is awaited: 504
    // "Gateway Timeout", or a reset once part of the answer has gone out.
    std::chrono::milliseconds upstream_timeout{60000};
    // Connecting to the server through libcurl (HTTPS, or an outside proxy).
    std::chrono::milliseconds connect_timeout{30000};
    // Connecting to one address of a plain-HTTP server: past it the next
    // address of the name is tried (the last one has the rest of
    // upstream_timeout).
    std::chrono::milliseconds address_timeout{5000};
    // Open connections of one proxy; 0: proxy_connection_cap() at each
    // connection's admission.
    std::size_t max_connections = 0;
    // Answer bytes held for the tracker by all connections together (each
    // may hold 64 KiB besides); an answer that would pass it goes to the
    // game as it comes, without a tracker copy.
    std::size_t held_answer_bytes = std::size_t{64} << 20;
};

// An eighth of the process's limit of open files as it is now (each
// connection may hold two: the game's and the server's), at least 16 and at
// most 4096. At the cap a new connection takes the place of, in this order:
// the oldest one that has not sent its first whole request; the one whose
// answer the game has taken nothing of for longest, at least a second; the
// oldest one that has been served and is between requests (idle, or
// sending the next), unless some connection is still on its first request.
// Otherwise the newcomer waits, up to 2 s, and is then closed: a connection
// that makes progress is never pushed out.
std::size_t proxy_connection_cap();

// Stops the accept loop of the proxy before (its connections are served
// until they close), binds a new one on 127.0.0.1 with a port the system
// chooses and gives that port.
Result<uint16_t> start_proxy(std::string upstream_base, ProxyLimits limits = {});

// Stops the accept loop of the running proxy; for the end of the process.
void stop_proxy();

class ProxyServer {
public:
    virtual ~ProxyServer() = default;
    virtual uint16_t port() const = 0;
    virtual void stop() = 0;  // no more connections are accepted
};

}  // namespace sorvel
