#include "downloader/cdn_list.hpp"

#include "downloader/cdn_client.hpp"

namespace sorvel {

Result<std::string> fetch_cdn_list(const std::string& api_url) {
    auto client = build_cdn_client();
    if (!client.ok()) return Err(client.error());
    std::string base = api_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto resp = (*client)->get(base + "/cdn_list.json");
    if (!resp.ok()) return Err("Failed to fetch CDN list: " + resp.error());
    return resp->text();  // a body that failed to arrive: the client's description alone
}

}  // namespace sorvel
