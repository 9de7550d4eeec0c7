/*
 * Sends blocking HTTP requests, each through a new client with its own timeout and user agent.
 * fetch_url adds the launcher's identity headers, keeps them to the request's origin and caps the
 * body size. The server list is a plain GET whose body comes back at any status. The ping is a
 * head-only request reduced to 1 or -1.
 */
#include "commands/web_requests.hpp"

#include <chrono>

#include "commands/hwid.hpp"
#include "commands/service_settings.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"

namespace sorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kFetchTimeout = 15s;
constexpr auto kServerListTimeout = 15s;
constexpr auto kPingTimeout = 5s;

// "POST", "PUT", "DELETE" and "HEAD" as such; anything else is GET.
std::string request_method(const std::optional<std::string>& method) {
    // For example "post" becomes "POST", while "PATCH" or no method at all becomes "GET".
    const std::string m = to_upper_ascii(method.value_or("GET"));
    if (m == "POST" || m == "PUT" || m == "DELETE" || m == "HEAD") return m;
    return "GET";
}

// Nothing is shared between calls, because each request builds its own client; the timeout is
// passed on in milliseconds.
Result<std::shared_ptr<http::Client>> client(std::optional<std::string> user_agent, std::chrono::seconds timeout) {
    http::ClientOptions o;
    o.user_agent = std::move(user_agent);
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    return http::Client::build(std::move(o));
}

}  // namespace

Result<UrlFetchResult> fetch_url(const UrlFetchRequest& in) {
    auto c = client(launcher_user_agent(), kFetchTimeout);
    if (!c) return Err(c.error());

    http::Request req;
    req.method = request_method(in.method);
    req.url = in.url;
    req.headers = {
        {"X-UserAgent", std::string(IDENTITY_AGENT)},
        {"X-GameLauncherHash", std::string(launcher_hash())},
        {"X-HWID", hwid()},
        {"X-HiddenHWID", hidden_hwid()},
        {"X-GameLauncherCertificate", ""},
        {"X-DiscordID", ""},
    };
    // Only the names listed so far are marked origin-only, because Content-Type is added after
    // this loop and so still follows a redirect.
    for (const auto& [name, value] : req.headers) req.origin_only_headers.push_back(name);
    // The client refuses a value with a line break before anything is sent.
    if (in.content_type) req.headers.emplace_back("Content-Type", *in.content_type);
    req.body = in.body;
    req.max_body_bytes = kMaxWebAnswerBytes;

    auto r = (*c)->send(req);
    if (!r) return Err(r.error());
    auto text = r->text();
    if (!text) return Err(text.error());
    return UrlFetchResult{r->status, std::move(*text)};
}

Result<std::string> fetch_server_list(const std::string& api_url) {
    auto c = client(launcher_user_agent(), kServerListTimeout);
    if (!c) return Err(c.error());
    http::Request req;
    req.url = api_url + "/serverlist.json";
    req.max_body_bytes = kMaxWebAnswerBytes;
    auto r = (*c)->send(req);
    if (!r) return Err(r.error());
    return r->text();
}

Result<int64_t> ping_server(const std::string& server_ip) {
    auto c = client(std::nullopt, kPingTimeout);
    if (!c) return Err(c.error());
    http::Request req;
    req.url = trim_trailing_slashes(server_ip) + "/GetServerInformation";
    req.head_only = true;
    auto r = (*c)->send(req);
    // Only a failure to build the client is returned as an error; a failed send and a non-2xx
    // status both give -1.
    return int64_t(r && r->success() ? 1 : -1);
}

}  // namespace sorvel
