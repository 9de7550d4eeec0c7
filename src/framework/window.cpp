/*
 * NativeWindow owns one GTK top-level window holding a WebKit view. build creates it once; after
 * that it is driven by host calls and GTK signals. Most operations check window_, which on_destroy
 * clears, and return "window <label> is closed" afterwards. Signal handlers report close requests,
 * destruction, resizes, moves and focus changes to the host, and remember the last button press
 * for dragging. They also clear event listeners when a new document loads and route script dialogs
 * to show_script_dialog. NativeWindowHandle exposes the same operations by running each one
 * through call_on_main, holding a shared pointer to the window.
 */
#include "framework/window.hpp"

#include <cmath>
#include <cstdio>

#include "framework/host.hpp"
#include "framework/image.hpp"
#include "framework/main_thread.hpp"
#include "framework/script_dialog.hpp"
#include "framework/test_hooks.hpp"

namespace sorvel::fw {

void NativeWindow::build(WebKitWebContext* context, WebKitUserContentManager* content, const Icon& default_icon) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, cfg_.title.c_str());
    gtk_window_set_decorated(win, cfg_.decorations);
    gtk_window_set_accept_focus(win, cfg_.focus);
    // Configured sizes are rounded to the nearest integer; 800.5 becomes 801.
    const int w = int(std::lround(cfg_.width)), h = int(std::lround(cfg_.height));
    gtk_window_set_default_size(win, w, h);
    if (cfg_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);

    WebKitSettings* settings = webkit_settings_new();
    // Page scripts cannot open new windows unless the user acts.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#if SORVEL_AUTOMATION
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "settings", settings,
#if SORVEL_AUTOMATION
                                         "is-controlled-by-automation", TRUE,
#endif
                                         nullptr));
    // The view keeps its own reference to the settings.
    g_object_unref(settings);
    // A fixed-size window pins the view's minimum to the configured size, so the window cannot
    // come out smaller.
    if (!cfg_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_set_resizable(win, cfg_.resizable);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // Failures to set a background are ignored; the window is built regardless.
    if (cfg_.background) {
        (void)set_background(*cfg_.background);
        (void)set_view_background(*cfg_.background);
    }
    // With an empty default icon, the window keeps the desktop's default icon.
    if (!default_icon.rgba.empty()) (void)set_icon(default_icon.rgba.data(), default_icon.width, default_icon.height);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "map", G_CALLBACK(on_map), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);

    gtk_widget_show(GTK_WIDGET(view_));
    // Logged before show, so in the test log "created-*" comes before "mapped".
    test_hooks::log_window(cfg_.visible ? "created-visible" : "created-hidden");
    if (cfg_.visible) (void)show();
}

void NativeWindow::load(const std::string& uri) {
    // Does nothing once the window is destroyed.
    if (view_) webkit_web_view_load_uri(view_, uri.c_str());
}

void NativeWindow::realize() {
    if (window_ && !gtk_widget_get_realized(window_)) gtk_widget_realize(window_);
}

std::string NativeWindow::page_uri() const {
    const char* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return u ? u : "";
}

Status NativeWindow::gone() const { return Err("window " + cfg_.label + " is closed"); }

Status NativeWindow::show() {
    if (!window_) return gone();
    gtk_widget_show(window_);
    // Only a window that accepts focus is raised and focused.
    if (cfg_.focus) gtk_window_present(GTK_WINDOW(window_));
    return {};
}

Status NativeWindow::minimize() {
    if (!window_) return gone();
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
}

Status NativeWindow::unminimize() {
    if (!window_) return gone();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
}

Status NativeWindow::focus() {
    if (!window_) return gone();
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

Status NativeWindow::close() {
    if (!window_) return gone();
    gtk_window_close(GTK_WINDOW(window_));
    return {};
}

Status NativeWindow::set_background(Rgba c) {
    if (!window_) return gone();
    // The provider is made once and attached to the window. Later calls reload its CSS instead of
    // adding another provider.
    if (!css_) {
        css_ = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css_),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    char css[96];
    // Alpha 0..255 is scaled to 0..1 with four decimals; a = 128 gives 0.5020.
    std::snprintf(css, sizeof css, "* { background-color: rgba(%u, %u, %u, %.4f); }", c.r, c.g, c.b, c.a / 255.0);
    GError* err = nullptr;
    if (!gtk_css_provider_load_from_data(css_, css, -1, &err)) {
        std::string text = err ? err->message : "invalid colour";
        if (err) g_error_free(err);
        return Err("cannot set the window background: " + text);
    }
    return {};
}

Status NativeWindow::set_view_background(Rgba c) {
    if (!view_) return gone();
    // Each channel is scaled from 0..255 to 0..1.
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    return {};
}

Status NativeWindow::set_icon(const uint8_t* rgba, uint32_t width, uint32_t height) {
    if (!window_) return gone();
    auto pb = pixbuf_from_rgba(rgba, width, height);
    if (!pb) return Err(pb.error());
    gtk_window_set_icon(GTK_WINDOW(window_), *pb);
    // Only this function's reference to the pixbuf is dropped; the window is handed the pixbuf
    // just before.
    g_object_unref(*pb);
    return {};
}

Result<std::optional<Monitor>> NativeWindow::current_monitor() {
    if (!window_) return Err(gone().error());
    // A window not yet shown has no place of its own: take the monitor it
    // will be centred on (the pointer's), else the primary one.
    GdkDisplay* display = gtk_widget_get_display(window_);
    // An unrealized window has no GdkWindow yet, so the lookup falls through to the pointer.
    GdkWindow* gw = gtk_widget_get_realized(window_) ? gtk_widget_get_window(window_) : nullptr;
    GdkMonitor* mon = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    if (!mon) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display))) {
            gint x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            mon = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    // If neither the window nor the pointer gives a monitor, the primary is used, then the first
    // one. No monitor at all gives an empty optional, not an error.
    if (!mon) mon = gdk_display_get_primary_monitor(display);
    if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
    if (!mon) return std::optional<Monitor>();
    GdkRectangle geo{};
    gdk_monitor_get_geometry(mon, &geo);
    const int scale = gdk_monitor_get_scale_factor(mon);
    Monitor m;
    // Physical size is the monitor geometry times the integer scale; 1920×1080 at scale 2 gives
    // 3840×2160. Negative products clamp to 0.
    m.physical_width = uint32_t(std::max(0, geo.width * scale));
    m.physical_height = uint32_t(std::max(0, geo.height * scale));
    // A scale of 0 or less is reported as 1.
    m.scale_factor = scale > 0 ? double(scale) : 1.0;
    return std::optional<Monitor>(m);
}

Status NativeWindow::set_size(double width, double height) {
    if (!window_) return gone();
    // Each side must be finite and within 1..65535 before rounding, so 0.6 is refused even though
    // it would round to 1.
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width > 65535 || height > 65535)
        return Err("invalid window size");
    const int w = int(std::lround(width)), h = int(std::lround(height));
    // Keeps a fixed-size window's view request matching the new size.
    if (!cfg_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
    // The default size covers a window not yet shown; resize covers one already on screen.
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    return {};
}

Status NativeWindow::start_dragging() {
    if (!window_) return gone();
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return Err("no pointer to drag with");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // While a button is held on the view, the drag uses that press's button and timestamp.
    // Otherwise it uses button 1 and the current time.
    const guint button = press_.down ? press_.button : 1;
    const guint32 time = press_.down ? press_.time : GDK_CURRENT_TIME;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), int(button), x, y, time);
    return {};
}

gboolean NativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    w->host_.window_event(*w, WindowEvent::CloseRequested);
    return FALSE;  // go on and destroy it
}

void NativeWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    // The host hears of the destruction while the pointers are still set. window_gone comes last,
    // after every member is cleared.
    w->host_.window_event(*w, WindowEvent::Destroyed);
    w->window_ = nullptr;
    w->view_ = nullptr;
    if (w->css_) {
        g_object_unref(w->css_);
        w->css_ = nullptr;
    }
    w->host_.window_gone(*w);
}

gboolean NativeWindow::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    // Only changes are reported: a new size and a new position are compared separately, so one
    // configure event can send both Resized and Moved.
    if (e->width != w->last_w_ || e->height != w->last_h_) {
        w->last_w_ = e->width;
        w->last_h_ = e->height;
        w->host_.window_event(*w, WindowEvent::Resized);
    }
    if (e->x != w->last_x_ || e->y != w->last_y_) {
        w->last_x_ = e->x;
        w->last_y_ = e->y;
        w->host_.window_event(*w, WindowEvent::Moved);
    }
    return FALSE;
}

gboolean NativeWindow::on_focus(GtkWidget*, GdkEventFocus* e, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    w->host_.window_event(*w, e->in ? WindowEvent::Focused : WindowEvent::Unfocused);
    return FALSE;
}

gboolean NativeWindow::on_button(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    if (e->type == GDK_BUTTON_PRESS) {
        // Records button, time and down, which start_dragging reads.
        w->press_ = {e->button, e->time, true};
    } else if (e->type == GDK_BUTTON_RELEASE) {
        w->press_.down = false;
    }
    return FALSE;
}

void NativeWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document starts with no listeners.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) static_cast<NativeWindow*>(self)->events_.clear();
}

void NativeWindow::on_map(GtkWidget*, gpointer) { test_hooks::log_window("mapped"); }

// The page's alert, confirm and prompt: the launcher's own dialog over its
// window, with the window's caption, instead of the engine's box inside the
// page titled with the page's address.
gboolean NativeWindow::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    // After destruction it returns FALSE, leaving the request to WebKit's own handling.
    if (!w->window_) return FALSE;
    const char* app = g_get_application_name();
    // The caption is the window's title, else the application name from GLib, else empty.
    const std::string title = !w->cfg_.title.empty() ? w->cfg_.title : app ? std::string(app) : std::string();
    show_script_dialog(view, GTK_WINDOW(w->window_), title, w->cfg_.label, request);
    // TRUE tells WebKit the request is handled here.
    return TRUE;
}

namespace {
template <class F>
Status on_main(const std::shared_ptr<NativeWindow>& w, F fn) {
    // The lambda holds a copy of the shared pointer. call_on_main is given the "event loop has
    // ended" error as the result to use when the call cannot run.
    return call_on_main<Status>([w, fn] { return fn(*w); }, Err("the event loop has ended"));
}
}  // namespace

Status NativeWindowHandle::show() { return on_main(w_, [](NativeWindow& w) { return w.show(); }); }
Status NativeWindowHandle::minimize() { return on_main(w_, [](NativeWindow& w) { return w.minimize(); }); }
Status NativeWindowHandle::unminimize() { return on_main(w_, [](NativeWindow& w) { return w.unminimize(); }); }
Status NativeWindowHandle::set_focus() { return on_main(w_, [](NativeWindow& w) { return w.focus(); }); }
Status NativeWindowHandle::close() { return on_main(w_, [](NativeWindow& w) { return w.close(); }); }
Status NativeWindowHandle::set_background_color(Rgba c) {
    return on_main(w_, [c](NativeWindow& w) { return w.set_background(c); });
}
Status NativeWindowHandle::set_webview_background_color(Rgba c) {
    return on_main(w_, [c](NativeWindow& w) { return w.set_view_background(c); });
}
Status NativeWindowHandle::set_icon_rgba(const uint8_t* rgba, uint32_t width, uint32_t height) {
    return on_main(w_, [=](NativeWindow& w) {
        Status s = w.set_icon(rgba, width, height);
        // The icon is logged only when it was set.
        if (s) test_hooks::log_window("icon " + std::to_string(width) + "x" + std::to_string(height));
        return s;
    });
}
Result<std::optional<Monitor>> NativeWindowHandle::current_monitor() {
    // A local copy is captured so the queued call holds its own shared pointer to the window.
    auto w = w_;
    return call_on_main<Result<std::optional<Monitor>>>([w] { return w->current_monitor(); },
                                                        Err("the event loop has ended"));
}
Status NativeWindowHandle::set_size_logical(double width, double height) {
    return on_main(w_, [=](NativeWindow& w) { return w.set_size(width, height); });
}

}  // namespace sorvel::fw
