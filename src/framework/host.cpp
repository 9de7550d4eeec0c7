/*
 * Runs the application. run builds a WebKit context and each configured window on the main thread,
 * runs the setup hook, then spins a GLib main loop until no window is alive. Events from any
 * thread go into the outbox, whose wake-up posts drain to the main thread through a weak pointer.
 * HostApp is the handle given to setup code; it holds the host weakly, so emit and window do
 * nothing once the host is gone. WebKit objects are released on the main thread when run returns.
 */
#include "framework/host.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "framework/app_origin.hpp"
#include "framework/automation.hpp"
#include "framework/channel.hpp"
#include "framework/main_thread.hpp"
#include "framework/navigation.hpp"
#include "framework/scheme.hpp"

namespace sorvel::fw {
namespace {

class HostApp final : public AppHandle {
public:
    explicit HostApp(std::weak_ptr<Host> host) : host_(std::move(host)) {}
    void emit(std::string_view event, std::string payload_json) override {
        if (auto h = host_.lock()) h->emit(std::string(event), std::move(payload_json));
    }
    std::shared_ptr<WindowHandle> window(std::string_view label) override {
        auto h = host_.lock();
        return h ? h->window_handle(label) : nullptr;
    }
    [[noreturn]] void exit(int status) override {
        // Worker threads may still run; static destructors would wait for them.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }

private:
    std::weak_ptr<Host> host_;
};

}  // namespace

Host::Host(AppContext context, std::vector<Plugin> plugins, CommandHandler handler,
           std::vector<WindowEventListener> listeners, std::string token)
    : ctx_(std::move(context)),
      handler_(std::move(handler)),
      listeners_(std::move(listeners)),
      token_(std::move(token)) {
    // Plug-ins of the same family share one slot and their command maps merge; for a repeated
    // name, emplace keeps the first function.
    for (auto& p : plugins) {
        auto& slot = plugins_[p.family];
        slot.family = p.family;
        for (auto& [name, fn] : p.commands) slot.commands.emplace(name, std::move(fn));
    }
}

Host::~Host() { release_main_thread_objects(); }

// WebKit's and JavaScriptCore's objects are let go on the main thread when
// run() ends: the last owner of the host may be a worker thread that was
// sending an event just then, and must not be the one to drop them.
void Host::release_main_thread_objects() {
    for (auto& [id, p] : pending_) {
        webkit_script_message_reply_unref(p.reply);
        g_object_unref(p.js);
    }
    pending_.clear();
    // std::exchange clears each field, so the destructor's second call after run's guard finds
    // nothing to release.
    if (web_) g_object_unref(std::exchange(web_, nullptr));
    if (loop_) g_main_loop_unref(std::exchange(loop_, nullptr));
}

Result<int> Host::run(const SetupHook& setup) {
    mark_main_thread();
    // The guard runs the release on every return path of run, including display and setup
    // failures.
    struct Release {
        Host* h;
        ~Release() { h->release_main_thread_objects(); }
    } release{this};
    std::weak_ptr<Host> weak = weak_from_this();
    outbox_ = std::make_shared<Outbox>([weak] {
        // Going through the weak pointer means a wake-up that arrives after the host is gone does
        // nothing.
        post_to_main([weak] {
            if (auto h = weak.lock()) h->drain();
        });
    });
    app_ = std::make_shared<HostApp>(weak);

    g_set_prgname(ctx_.config.identifier.c_str());
    g_set_application_name(ctx_.config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* name = gdk_get_display_arg_name();
        return Err(std::string("cannot open the display") + (name ? std::string(" ") + name : ""));
    }

    web_ = webkit_web_context_new();
    register_app_scheme(web_, *this);
    refuse_downloads(web_);
    enable_automation(web_, *this);

    for (const auto& wc : ctx_.config.windows) {
        // Windows with create=false get no native window and no handle.
        if (!wc.create) continue;
        auto w = std::make_shared<NativeWindow>(*this, wc);
        WebKitUserContentManager* content = make_page_channel(*w, token_);
        w->build(web_, content, ctx_.default_icon);
        g_object_unref(content);
        attach_navigation_policy(*w);
        watch_automation_close(*w);
        // windows_ and handles_ are locked because window_handle may be called from any thread.
        std::lock_guard lk(windows_m_);
        windows_.push_back(w);
        handles_[wc.label] = std::make_shared<NativeWindowHandle>(w);
    }
    for (auto& w : windows_) {
        std::string_view page = w->config().url;
        // "/index.html" and "index.html" both load kAppOrigin + "/index.html".
        if (page.starts_with('/')) page.remove_prefix(1);
        w->load(std::string(kAppOrigin) + "/" + std::string(page));
    }

    // The loop counts as running before setup, so events emitted by workers that setup starts are
    // already paced.
    set_loop_running(true);
    if (setup) {
        Status s;
        // Exceptions from setup become errors. On failure the flag is cleared and run returns
        // before any loop starts.
        try {
            s = setup(app_);
        } catch (const std::exception& e) {
            s = Err(std::string("set-up step threw: ") + e.what());
        } catch (...) {
            s = Err("set-up step threw");
        }
        if (!s) {
            set_loop_running(false);
            return Err("Failed to setup app: " + s.error());
        }
    }

    bool any_alive = false;
    for (auto& w : windows_) any_alive |= w->alive();
    // When no window is alive (none created, or setup closed them all), run returns 0 without a
    // loop.
    if (any_alive) {
        loop_ = g_main_loop_new(nullptr, FALSE);
        // While the web process starts and loads the page, the loop is idle:
        // hidden windows are realized then, so the page's request to show one
        // only maps it (some 30 ms less to its first frame). The page's own
        // requests come first.
        for (auto& w : windows_) {
            post_to_main_when_idle([weak = std::weak_ptr<NativeWindow>(w)] {
                if (auto w = weak.lock()) w->realize();
            });
        }
        g_main_loop_run(loop_);
    }
    set_loop_running(false);
    return 0;
}

void Host::emit(std::string event, std::string payload_json) {
    if (!valid_event_name(event)) {
        std::fprintf(stderr, "[EVENT] dropped an event with an invalid name\n");
        return;
    }
    // A worker is paced by the page; the main thread never waits for it.
    if (outbox_) push_event(*outbox_, std::move(event), std::move(payload_json), !on_main_thread() && loop_running());
}

std::shared_ptr<WindowHandle> Host::window_handle(std::string_view label) {
    std::lock_guard lk(windows_m_);
    auto it = handles_.find(label);
    return it == handles_.end() ? nullptr : it->second;
}

// Reads windows_ without the lock: this runs on the main thread, and windows_ changes only inside
// run.
NativeWindow* Host::window(std::string_view label) {
    for (auto& w : windows_)
        if (w->label() == label) return w.get();
    return nullptr;
}

// Windows without a handle get no events. An exception from one listener is logged and does not
// stop the others.
void Host::window_event(NativeWindow& w, WindowEvent event) {
    auto handle = window_handle(w.label());
    if (!handle) return;
    for (auto& l : listeners_) {
        try {
            l(*handle, event);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[WINDOW] window-event listener threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[WINDOW] window-event listener threw\n");
        }
    }
}

void Host::window_gone(NativeWindow&) {
    for (auto& w : windows_)
        if (w->alive()) return;
    // Before the loop exists, losing the last window does not quit anything.
    if (loop_) g_main_loop_quit(loop_);
}

}  // namespace sorvel::fw
