#pragma once
// The HTTP client of every game-file request: the launcher's CDN user agent
// and a 300 s whole-request time-out, all else at the client's defaults.
// Built afresh for each command call and shared by that call's tasks.
#include <memory>
#include <string>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace sorvel {

// "Sorvel Launcher 1.0.0 (+<launcher code page>)"
std::string cdn_user_agent();

// Fails with the HTTP client's description when it cannot be built.
Result<std::shared_ptr<http::Client>> build_cdn_client();

}  // namespace sorvel
