#pragma once
// One native window with its page view, and the thread-safe handle that
// commands use to operate it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "framework/context.hpp"
#include "framework/event_registry.hpp"

namespace sorvel::fw {

class Host;

class NativeWindow {
public:
    NativeWindow(Host& host, WindowConfig config) : host_(host), cfg_(std::move(config)) {}
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    // Creates the window and its view, hidden unless configured visible.
    void build(WebKitWebContext* context, WebKitUserContentManager* content, const Icon& default_icon);
    void load(const std::string& uri);
    // Makes the window's X window and the view's surfaces without mapping
    // them, so a later show() only maps them.
    void realize();

    Host& host() const { return host_; }
    const std::string& label() const { return cfg_.label; }
    const WindowConfig& config() const { return cfg_; }
    bool alive() const { return window_ != nullptr; }
    GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    WebKitWebView* view() const { return view_; }
    std::string page_uri() const;
    EventRegistry& events() { return events_; }  // listeners of the current page

    // Main thread only.
    Status show();
    Status minimize();
    Status unminimize();
    Status focus();
    Status close();
    Status set_background(Rgba color);
    Status set_view_background(Rgba color);
    Status set_icon(const uint8_t* rgba, uint32_t width, uint32_t height);
    Result<std::optional<Monitor>> current_monitor();
    Status set_size(double width, double height);
    Status start_dragging();

private:
    Status gone() const;
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_button(GtkWidget*, GdkEventButton*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void on_map(GtkWidget*, gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);

    Host& host_;
    WindowConfig cfg_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkCssProvider* css_ = nullptr;
    EventRegistry events_;
    struct Press {
        guint button = 0;
        guint32 time = 0;
        bool down = false;
    } press_;
    int last_x_ = -1, last_y_ = -1, last_w_ = -1, last_h_ = -1;
};

// WindowHandle over a NativeWindow: every operation runs on the main thread.
class NativeWindowHandle final : public WindowHandle {
public:
    explicit NativeWindowHandle(std::shared_ptr<NativeWindow> w) : w_(std::move(w)), label_(w_->label()) {}
    std::string label() const override { return label_; }
    bool has_webview() const override { return true; }
    Status show() override;
    Status minimize() override;
    Status unminimize() override;
    Status set_focus() override;
    Status close() override;
    Status set_background_color(Rgba color) override;
    Status set_webview_background_color(Rgba color) override;
    Status set_icon_rgba(const uint8_t* rgba, uint32_t width, uint32_t height) override;
    Result<std::optional<Monitor>> current_monitor() override;
    Status set_size_logical(double width, double height) override;

private:
    std::shared_ptr<NativeWindow> w_;
    std::string label_;
};

}  // namespace sorvel::fw
