#pragma once
// The command channel of one window's page: the injected bridge and the
// message handler that hands calls to the host.
#include <webkit2/webkit2.h>

#include <string_view>

namespace sorvel::fw {

class NativeWindow;

// A content manager carrying the bridge script (application origin, top
// frame only) and the reply-capable message handler bound to `w`.
WebKitUserContentManager* make_page_channel(NativeWindow& w, std::string_view token);

}  // namespace sorvel::fw
