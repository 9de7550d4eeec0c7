#pragma once
// The application's own URI scheme, answered from the embedded assets.
#include <webkit2/webkit2.h>

namespace sorvel::fw {

class Host;

// Registers the scheme as secure and CORS-enabled on `context`.
void register_app_scheme(WebKitWebContext* context, Host& host);

}  // namespace sorvel::fw
