/*
 * Asks GIO to launch the default handler for a URI, using the parent window's display launch
 * context when one is given. A failure becomes an error naming the address and GIO's message.
 */
#include "framework/external_open.hpp"

#include <gio/gio.h>

namespace sorvel::fw {

Status open_external(const std::string& uri, GtkWindow* parent) {
    GAppLaunchContext* lc = nullptr;
    if (parent) lc = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(parent))));
    GError* err = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), lc, &err);
    if (lc) g_object_unref(lc);
    if (!ok) {
        std::string text = err ? err->message : "no handler";
        if (err) g_error_free(err);
        return Err("failed to open " + uri + ": " + text);
    }
    return {};
}

}  // namespace sorvel::fw
