#pragma once
// The page's alert, confirm and prompt boxes and its question before leaving,
// drawn as the desktop's own dialogs, modal to the page's window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace sorvel::fw {

// Shows `request` over `parent` with the window's caption `title` and answers
// it when the user does; the page waits for the answer, the window's event
// loop does not. `window_label` names the parent in the test build's log.
void show_script_dialog(WebKitWebView* view, GtkWindow* parent, const std::string& title,
                        const std::string& window_label, WebKitScriptDialog* request);

}  // namespace sorvel::fw
