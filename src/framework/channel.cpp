/*
 * Carries commands from pages to native code and carries replies and events back.
 * make_page_channel injects the bridge into app-origin top frames and routes its messages to
 * Host::receive. receive checks the page and token, parks the WebKit reply under a fresh call id
 * and dispatches the request. Plug-in keys go through the capability check and the plug-in table;
 * other commands go through the test hooks in the automation build, then the handler. Answers land
 * in the shared Outbox. drain returns replies by id and sends each lot's events as one batch per
 * page, and batch_delivered settles that batch and drains again.
 */
#include "framework/channel.hpp"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "framework/app_origin.hpp"
#include "framework/bridge_script.hpp"
#include "framework/host.hpp"
#include "framework/reply_channel.hpp"
#include "framework/test_hooks.hpp"

namespace sorvel::fw {
namespace {

// Runs as a function body whose argument batch is the dictionary entry inserted in deliver_events.
constexpr const char* kDeliverBatch = "window.__SORVEL_IPC__.__deliverBatch(batch);";
// The threshold handed to arm_trim: 8 << 20 is 8,388,608 bytes.
constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;
constexpr guint kTrimDelayMs = 1000;

// data is the weak_ptr owned by the timeout source and freed by its destroy notify. If the Outbox
// is gone, or take_trim no longer reports a pending trim, nothing is trimmed. The source runs
// once.
gboolean trim_heap_when_idle(gpointer data) {
    if (auto box = static_cast<std::weak_ptr<Outbox>*>(data)->lock(); box && box->take_trim()) malloc_trim(0);
    return G_SOURCE_REMOVE;
}

// After a flood of events (a verification sends one per file) the heap keeps
// what the flood and its command held; it is given back a moment after the
// last of them has gone, unless more have come by then.
void settle_batch(const std::shared_ptr<Outbox>& box, std::size_t event_bytes) {
    // A one-shot low-priority timeout is scheduled only when batch_done reports the batch finished
    // and arm_trim accepts.
    if (box->batch_done(event_bytes) && box->arm_trim(kTrimAfterBytes)) {
        g_timeout_add_full(G_PRIORITY_LOW, kTrimDelayMs, trim_heap_when_idle, new std::weak_ptr<Outbox>(box),
                           [](gpointer p) { delete static_cast<std::weak_ptr<Outbox>*>(p); });
    }
}

// TRUE marks the message as handled; the window pointer is the one connected in make_page_channel.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    w->host().receive(*w, value, reply);
    return TRUE;
}

// A batch on its way to the pages: done when its last call has run.
struct BatchFlight {
    // The host is held weakly, so a batch that completes after the host is destroyed reports
    // nothing.
    BatchFlight(std::weak_ptr<Host> h, std::size_t bytes) : host(std::move(h)), event_bytes(bytes) {}
    std::weak_ptr<Host> host;
    std::size_t event_bytes;
    // Counts page calls still outstanding; each call adds one before it is issued and delivered
    // subtracts one.
    int calls = 0;
};

void delivered(GObject* view, GAsyncResult* result, gpointer data) {
    // Takes ownership of the heap shared_ptr passed as user data, so each completion frees its own
    // copy and the last one frees the flight.
    std::unique_ptr<std::shared_ptr<BatchFlight>> flight(static_cast<std::shared_ptr<BatchFlight>*>(data));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
    if (v) g_object_unref(v);
    if (err) g_error_free(err);  // the page is gone or has no bridge: nothing to tell
    auto& f = **flight;
    // Only the last call to finish reports the batch.
    if (--f.calls > 0) return;
    if (auto h = f.host.lock()) h->batch_delivered(f.event_bytes);
}

// A non-standard exception is reported as "unknown error".
std::string what(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

WebKitUserContentManager* make_page_channel(NativeWindow& w, std::string_view token) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = bridge_script(token);
    const std::string pattern = std::string(kAppOrigin) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
    const std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    // The detailed signal name must carry the registered handler name, or no message reaches
    // on_message.
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &w);
    return content;
}

void Host::receive(NativeWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // A window navigated off the app origin, or a non-string message, is refused before any
    // decoding.
    if (!is_app_page(w.page_uri()) || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, std::string(kCallRefused).c_str());
        return;
    }
    // The JS string is copied and freed at once; a null result becomes empty text, which
    // decode_request then judges.
    char* raw = jsc_value_to_string(value);
    const std::string text = raw ? raw : "";
    g_free(raw);
    auto req = decode_request(text, token_);
    if (!req) {
        webkit_script_message_reply_return_error_message(reply, req.error().c_str());
        return;
    }
    const uint64_t id = next_call_++;
    // The reply and JS context are referenced so they stay valid until deliver_reply answers under
    // this id.
    pending_.emplace(id, Pending{webkit_script_message_reply_ref(reply),
                                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    auto channel = std::make_shared<CallReply>(outbox_, id, req->cmd);
    dispatch(w, std::move(*req), channel);
}

void Host::dispatch(NativeWindow& w, IpcRequest req, const std::shared_ptr<ReplyChannel>& reply) {
    if (is_plugin_command(req.cmd)) {
        dispatch_plugin(w, std::move(req), reply);
        return;
    }
#if SORVEL_AUTOMATION
    test_hooks::log_window("command:" + req.cmd);
    if (test_hooks::handle(*this, req.cmd, req.args, reply)) return;
#endif

    CommandCall call{req.cmd, std::move(req.args), reply, app_};
    bool handled = false;
    try {
        handled = handler_ && handler_(call);
    } catch (...) {
        reply->reject("command " + req.cmd + " failed: " + what(std::current_exception()));
        return;
    }
    // Unhandled commands read "Command <cmd> not found"; thrown ones read "command <cmd> failed:
    // <what>".
    if (!handled) reply->reject("Command " + req.cmd + " not found");
}

void Host::dispatch_plugin(NativeWindow& w, IpcRequest req, const std::shared_ptr<ReplyChannel>& reply) {
    const std::string uri = w.page_uri();
    // The window label serves as both the window and the webview label; local is decided from the
    // page's current address.
    Caller who{w.label(), w.label(), is_app_page(uri), uri};
    auto access = check_access(ctx_.capability, req.cmd, who);
    if (!access) {
        reply->reject(access.error());
        return;
    }
    auto parts = split_plugin_key(req.cmd);
    auto family = plugins_.find(parts->first);
    const PluginCommand* fn = nullptr;
    if (family != plugins_.end()) {
        auto c = family->second.commands.find(parts->second);
        if (c != family->second.commands.end()) fn = &c->second;
    }
    if (!fn) {
        reply->reject(req.cmd + " is not available");
        return;
    }
    // The call carries the scopes that check_access granted, for the command to check its
    // arguments against.
    PluginCall call{req.cmd, std::move(req.args), w.label(), std::move(*access), reply, *this};
    try {
        (*fn)(call);
    } catch (...) {
        reply->reject(call.key + " failed: " + what(std::current_exception()));
    }
}

void Host::drain() {
    for (;;) {
        // Loops until the Outbox has nothing ready, so lots queued during delivery go out too.
        Outbox::Ready ready = outbox_->take_ready();
        if (ready.messages.empty()) return;
        // The replies come first in a lot; its events, if any, are one batch.
        for (const auto& m : ready.messages)
            if (m.kind == OutMessage::Kind::Reply) deliver_reply(m);
        if (ready.event_bytes > 0) deliver_events(ready.messages, ready.event_bytes);
    }
}

void Host::deliver_reply(const OutMessage& m) {
    auto it = pending_.find(m.call_id);
    // A reply whose call is no longer pending is dropped.
    if (it == pending_.end()) return;
    const std::string text = encode_reply(m.ok, m.body);
    JSCValue* v = jsc_value_new_string(it->second.js, text.c_str());
    webkit_script_message_reply_return_value(it->second.reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(it->second.reply);
    g_object_unref(it->second.js);
    pending_.erase(it);
}

// One call into each page for the whole batch: the bridge hands the records
// to their callbacks in order. The batch counts as on its way until every
// page has run it (or failed to).
void Host::deliver_events(const std::deque<OutMessage>& messages, std::size_t event_bytes) {
    auto flight = std::make_shared<BatchFlight>(weak_from_this(), event_bytes);
    for (auto& w : windows_) {
        // Dead windows and pages off the app origin get no events.
        if (!w->alive() || !is_app_page(w->page_uri())) continue;
        std::string batch;
        for (const auto& m : messages) {
            if (m.kind != OutMessage::Kind::Event) continue;
            // One record per listener of this event in this window; a window with no matching
            // listener gets no call.
            for (const auto& l : w->events().listeners(m.event))
                append_batch_record(batch, l.handler, m.event, l.event_id, m.body);
        }
        if (batch.empty()) continue;
        finish_batch(batch);
        GVariantDict d;
        g_variant_dict_init(&d, nullptr);
        g_variant_dict_insert_value(&d, "batch", g_variant_new_take_string(g_strndup(batch.data(), batch.size())));
        // The text was copied by g_strndup, so the string's memory is given back now rather than
        // held through the call.
        std::string().swap(batch);
        // Held here and let go after the call: the call does not take the
        // floating reference, so a floating argument would stay for good.
        GVariant* args = g_variant_ref_sink(g_variant_dict_end(&d));
        ++flight->calls;
        webkit_web_view_call_async_javascript_function(w->view(), kDeliverBatch, -1, args, nullptr, nullptr, nullptr,
                                                       delivered, new std::shared_ptr<BatchFlight>(flight));
        g_variant_unref(args);
    }
    // When no page was called, the batch is settled at once instead of waiting for a completion
    // that never comes.
    if (flight->calls == 0) settle_batch(outbox_, event_bytes);  // nobody listens: the drain goes on
}

// Reached from delivered after the last page has run the batch.
void Host::batch_delivered(std::size_t event_bytes) {
    settle_batch(outbox_, event_bytes);
    drain();
}

}  // namespace sorvel::fw
