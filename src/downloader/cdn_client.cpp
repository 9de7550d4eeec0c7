/*
 * Builds the HTTP client for game-file requests, with a user agent made from the client version
 * and the code URL, and the request time-out converted to milliseconds.
 */
#include "downloader/cdn_client.hpp"

#include "downloader/settings.hpp"

namespace sorvel {

std::string cdn_user_agent() {
    std::string ua = "Sorvel Launcher ";
    ua += CDN_CLIENT_VERSION;
    ua += " (+";
    ua += PROJECT_LAUNCHER_CODE_URL;
    ua += ")";
    return ua;
}

Result<std::shared_ptr<http::Client>> build_cdn_client() {
    http::ClientOptions options;
    options.user_agent = cdn_user_agent();
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(CDN_REQUEST_TIMEOUT);
    return http::Client::build(std::move(options));
}

}  // namespace sorvel
