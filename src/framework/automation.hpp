#pragma once
// WebDriver automation of the window, in the test build only; in the shipped
// build both calls do nothing.
#include <webkit2/webkit2.h>

namespace sorvel::fw {

class Host;
class NativeWindow;

void enable_automation(WebKitWebContext* context, Host& host);
// The driver closes the browsing context by closing the view.
void watch_automation_close(NativeWindow& w);

}  // namespace sorvel::fw
