#pragma once
// Non-blocking HTTP client on libcurl's multi interface: requests are started
// from any thread and completed on the client's own thread, which drives all
// of its transfers at once. One client keeps its connections for reuse by
// its later requests; dropping the client ends its transfers.
#include <cstdint>
#include <functional>
#include <memory>

#include "common/http_client.hpp"

namespace sorvel::http {

class AsyncClient {
public:
    using Done = std::function<void(Result<Response>)>;

    // Options as for Client; max_redirects 0 hands redirects back as they are.
    static Result<std::shared_ptr<AsyncClient>> build(ClientOptions options);
    ~AsyncClient();
    AsyncClient(const AsyncClient&) = delete;
    AsyncClient& operator=(const AsyncClient&) = delete;

    // Starts the request. `done` runs exactly once, on the client's thread
    // (it must not block), unless cancel() comes first or the client is
    // destroyed. Errors and answers are those of Client::send.
    uint64_t send(Request request, Done done);
    void cancel(uint64_t id);

    struct Impl;

private:
    AsyncClient() = default;
    std::shared_ptr<Impl> impl_;
};

}  // namespace sorvel::http
