#pragma once
// The local game proxy: an HTTP/1.1 server on 127.0.0.1 that forwards the
// game's requests to its server, hands a text copy of every answer to the
// game-state tracker and tells the page when the game has started its
// session.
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

// Stops the accept loop of the proxy before (its connections are served
// until they close), binds a new one on 127.0.0.1 with a port the system
// chooses and gives that port.
Result<uint16_t> start_proxy(std::string upstream_base);

// Stops the accept loop of the running proxy; for the end of the process.
void stop_proxy();

class ProxyServer {
public:
    virtual ~ProxyServer() = default;
    virtual uint16_t port() const = 0;
    virtual void stop() = 0;  // no more connections are accepted
};

}  // namespace sorvel
