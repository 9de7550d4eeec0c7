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

// How long a connection of the game may take and how many may be open.
struct ProxyLimits {
    // From a request's first byte (from the connection's start for its first
    // request) until its head and body have been read.
    std::chrono::milliseconds header_timeout{30000};
    // Between an answer and the first byte of the next request.
    std::chrono::milliseconds idle_timeout{30000};
    // Open connections of one proxy; 0: proxy_connection_cap().
    std::size_t max_connections = 0;
};

// An eighth of the process's limit of open files (each connection may hold
// two: the game's and the server's), at least 16 and at most 4096. At the
// cap a new connection takes the place of the oldest one that has not sent
// a whole request head, else of the oldest idle one; only when every
// connection is inside a request is the newcomer closed.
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
