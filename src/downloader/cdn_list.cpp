#include "downloader/cdn_list.hpp"

#include "common/text.hpp"
#include "downloader/cdn_client.hpp"

namespace sorvel {

Result<std::string> fetch_cdn_list(const std::string& api_url) {
    auto client = build_cdn_client();
    if (!client.ok()) return Err(client.error());
    auto resp = (*client)->get(trim_trailing_slashes(api_url) + "/cdn_list.json", http::kMaxRecordAnswerBytes);
    if (!resp.ok()) return Err("Failed to fetch CDN list: " + resp.error());
    return resp->text();  // a body that failed to arrive: the client's description alone
}

}  // namespace sorvel
