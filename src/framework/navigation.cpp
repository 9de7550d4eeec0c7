#include "framework/navigation.hpp"

#include <cstdio>
#include <string>

#include "framework/app_origin.hpp"
#include "framework/external_open.hpp"
#include "framework/open_rules.hpp"
#include "framework/window.hpp"

namespace sorvel::fw {
namespace {

constexpr guint kBlockingMods = GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK;

std::string request_uri(WebKitNavigationAction* a) {
    WebKitURIRequest* r = webkit_navigation_action_get_request(a);
    const char* u = r ? webkit_uri_request_get_uri(r) : nullptr;
    return u ? u : "";
}

void open_outside(NativeWindow& w, const std::string& uri) {
    auto s = open_external(uri, w.gtk_window());
    if (!s) std::fprintf(stderr, "[OPENER] %s\n", s.error().c_str());
}

// A click with the primary button (or none, for scripts), without Alt/Meta.
bool plain_activation(WebKitNavigationAction* a) {
    const guint button = webkit_navigation_action_get_mouse_button(a);
    return button <= 1 && !(webkit_navigation_action_get_modifiers(a) & kBlockingMods);
}

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the view cannot show would otherwise become a download.
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(d))) return FALSE;
        webkit_policy_decision_ignore(d);
        return TRUE;
    }
    auto& w = *static_cast<NativeWindow*>(self);
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const std::string uri = request_uri(a);

    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // Frames are asked about too and cannot be told from the top-level
        // page here, so nothing but the application's own origin loads:
        // not even about:blank, which would leave a blank window without
        // its command channel.
        if (is_app_page(uri)) {
            webkit_policy_decision_use(d);
            return TRUE;
        }
        const guint mods = webkit_navigation_action_get_modifiers(a);
        const bool link = webkit_navigation_action_get_navigation_type(a) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (link && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) && plain_activation(a) && is_external_link(uri))
            open_outside(w, uri);
        else
            std::fprintf(stderr, "[WINDOW] refused to leave the application's page\n");
        webkit_policy_decision_ignore(d);
        return TRUE;
    }

    // A new window: never inside the application.
    if (plain_activation(a) && is_external_link(uri))
        open_outside(w, uri);
    else
        std::fprintf(stderr, "[WINDOW] refused to open a new window\n");
    webkit_policy_decision_ignore(d);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* a, gpointer self) {
    auto& w = *static_cast<NativeWindow*>(self);
    const std::string uri = request_uri(a);
    if (plain_activation(a) && is_external_link(uri)) open_outside(w, uri);
    return nullptr;
}

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    std::fprintf(stderr, "[WINDOW] refused a download\n");
    webkit_download_cancel(download);
}

}  // namespace

void refuse_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download), nullptr);
}

void attach_navigation_policy(NativeWindow& w) {
    if (!w.view()) return;
    g_signal_connect(w.view(), "decide-policy", G_CALLBACK(on_decide), &w);
    g_signal_connect(w.view(), "create", G_CALLBACK(on_create), &w);
}

}  // namespace sorvel::fw
