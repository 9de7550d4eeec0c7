#pragma once
// The page's access to remote HTTP services: one request with the
// launcher's identity headers, the server list, and the server probe.
#include <cstdint>
#include <optional>
#include <string>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace sorvel {

// Sign-in answers, server details and server lists are small; a longer
// answer body is not read further and the call fails.
inline constexpr uint64_t kMaxWebAnswerBytes = http::kMaxRecordAnswerBytes;

struct UrlFetchRequest {
    std::string url;
    std::optional<std::string> method;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
};

struct UrlFetchResult {
    uint16_t status = 0;
    std::string body;
};

// Every status is a result; errors are the HTTP client's own descriptions
// (a body above kMaxWebAnswerBytes is one).
// The identity headers go only to the origin of `url`: a redirect elsewhere
// gets the request without them.
Result<UrlFetchResult> fetch_url(const UrlFetchRequest& request);

// The body of GET "<apiUrl>/serverlist.json", whatever the status.
Result<std::string> fetch_server_list(const std::string& api_url);

// 1 when GET "<serverIp without trailing slashes>/GetServerInformation"
// answers 2xx, -1 for any other outcome. The answer's body is not waited for.
Result<int64_t> ping_server(const std::string& server_ip);

}  // namespace sorvel
