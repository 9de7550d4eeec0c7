/*
 * Under SORVEL_AUTOMATION, lets a WebDriver session drive the host's existing window instead of
 * opening its own; otherwise both calls are empty. enable_automation allows automation on the web
 * context and, once a session starts, gives it the application's name and package version and
 * answers its view requests. watch_automation_close destroys the GTK window when its view emits
 * "close". The Host and window pointers passed as signal data must outlive the objects that emit
 * those signals.
 */
#include "framework/automation.hpp"

#if SORVEL_AUTOMATION
#include "framework/host.hpp"
#endif

namespace sorvel::fw {

#if SORVEL_AUTOMATION
namespace {

constexpr const char* kBrowserName = "sorvel-launcher";

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer self) {
    auto& host = *static_cast<Host*>(self);
    // Configured windows are tried in order; the first whose native window exists with a view is
    // handed out, and null when none has one.
    for (const auto& wc : host.context().config.windows)
        if (NativeWindow* w = host.window(wc.label); w && w->view()) return w->view();
    return nullptr;
}

void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto& host = *static_cast<Host*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kBrowserName);
    const auto& v = host.context().package.version;
    webkit_application_info_set_version(info, guint64(v.major), guint64(v.minor), guint64(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), self);
}

void on_view_close(WebKitWebView*, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    if (GtkWindow* win = w->gtk_window()) gtk_widget_destroy(GTK_WIDGET(win));
}

}  // namespace

void enable_automation(WebKitWebContext* context, Host& host) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_started), &host);
}

void watch_automation_close(NativeWindow& w) {
    // Nothing is connected for a window without a view.
    if (w.view()) g_signal_connect(w.view(), "close", G_CALLBACK(on_view_close), &w);
}
#else
void enable_automation(WebKitWebContext*, Host&) {}
void watch_automation_close(NativeWindow&) {}
#endif

}  // namespace sorvel::fw
