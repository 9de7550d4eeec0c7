#pragma once
// The list of game CDNs offered to the user, fetched from the server-list API.
#include <string>

#include "common/result.hpp"

namespace sorvel {

// The body of "<apiUrl>/cdn_list.json" as text, whatever the status (error
// pages included); it is not parsed here.
Result<std::string> fetch_cdn_list(const std::string& api_url);

}  // namespace sorvel
