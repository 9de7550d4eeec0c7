#pragma once
// The proxy's way to the game server, one per proxy start. Each connection
// of the game gets a link of its own that carries its requests one after
// the other: to a plain-HTTP server reached without an outside proxy, over
// one kept-alive connection driven on the game connection's own strand; to
// any other (HTTPS, or through a proxy named in the environment), through
// the libcurl client shared by the whole proxy.
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/async_http.hpp"

namespace sorvel::proxy {

class UpstreamLink {
public:
    virtual ~UpstreamLink() = default;
    // `request.url` is the upstream base followed by path and query. `done`
    // runs once, on the link's executor. Redirects are not followed.
    virtual void send(http::Request request, http::AsyncClient::Done done) = 0;
};

class Upstream {
public:
    virtual ~Upstream() = default;
    virtual std::unique_ptr<UpstreamLink> open(boost::asio::io_context::executor_type exec) = 0;
};

// `base`: "http(s)://host[:port]" without a trailing "/".
Result<std::shared_ptr<Upstream>> make_upstream(const std::string& base);

}  // namespace sorvel::proxy
