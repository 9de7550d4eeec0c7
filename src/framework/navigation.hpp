#pragma once
// Keeps the window on the application's page: navigations elsewhere
// (about:blank included, in any frame) are refused; links and new windows to http(s), mailto and tel addresses go to
// the desktop's default handler instead. Nothing is downloaded.
#include <webkit2/webkit2.h>

namespace sorvel::fw {

class NativeWindow;

void attach_navigation_policy(NativeWindow& w);
void refuse_downloads(WebKitWebContext* context);

}  // namespace sorvel::fw
