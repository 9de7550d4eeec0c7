#pragma once
// The running application: its windows, the command channel from their
// pages, the outbox back to them, plug-ins and the application handle.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/ipc_wire.hpp"
#include "framework/outbox.hpp"
#include "framework/window.hpp"

namespace sorvel::fw {

class Host final : public std::enable_shared_from_this<Host> {
public:
    Host(AppContext context, std::vector<Plugin> plugins, CommandHandler handler,
         std::vector<WindowEventListener> listeners, std::string token);
    ~Host();

    // Main thread: builds the windows, runs `setup`, then the event loop.
    Result<int> run(const SetupHook& setup);

    const AppContext& context() const { return ctx_; }
    std::shared_ptr<AppHandle> app() const { return app_; }
    const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

    // Any thread.
    void emit(std::string event, std::string payload_json);
    std::shared_ptr<WindowHandle> window_handle(std::string_view label);

    // Main thread.
    NativeWindow* window(std::string_view label);
    void receive(NativeWindow& w, JSCValue* message, WebKitScriptMessageReply* reply);
    void window_event(NativeWindow& w, WindowEvent event);
    void window_gone(NativeWindow& w);
    // A batch of events has reached the pages (or could not).
    void batch_delivered(std::size_t event_bytes);

private:
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* js;
    };
    void dispatch(NativeWindow& w, IpcRequest req, const std::shared_ptr<ReplyChannel>& reply);
    void dispatch_plugin(NativeWindow& w, IpcRequest req, const std::shared_ptr<ReplyChannel>& reply);
    void drain();
    void release_main_thread_objects();
    void deliver_reply(const OutMessage& m);
    void deliver_events(const std::deque<OutMessage>& messages, std::size_t event_bytes);

    AppContext ctx_;
    std::map<std::string, Plugin, std::less<>> plugins_;
    CommandHandler handler_;
    std::vector<WindowEventListener> listeners_;
    std::string token_;
    std::shared_ptr<Outbox> outbox_;
    std::shared_ptr<AppHandle> app_;

    std::mutex windows_m_;
    std::vector<std::shared_ptr<NativeWindow>> windows_;
    std::map<std::string, std::shared_ptr<NativeWindowHandle>, std::less<>> handles_;

    std::map<uint64_t, Pending> pending_;
    uint64_t next_call_ = 1;
    WebKitWebContext* web_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

}  // namespace sorvel::fw
