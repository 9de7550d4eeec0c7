#include "framework/channel.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "framework/app_origin.hpp"
#include "framework/bridge_script.hpp"
#include "framework/host.hpp"
#include "framework/reply_channel.hpp"
#include "framework/test_hooks.hpp"

namespace sorvel::fw {
namespace {

constexpr const char* kDeliver = "window.__SORVEL_IPC__.__deliver(id, msg);";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    w->host().receive(*w, value, reply);
    return TRUE;
}

void delivered(GObject* view, GAsyncResult* result, gpointer) {
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
    if (v) g_object_unref(v);
    if (err) g_error_free(err);  // the page is gone or has no bridge: nothing to tell
}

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
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &w);
    return content;
}

void Host::receive(NativeWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!is_app_page(w.page_uri()) || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, std::string(kCallRefused).c_str());
        return;
    }
    char* raw = jsc_value_to_string(value);
    const std::string text = raw ? raw : "";
    g_free(raw);
    auto req = decode_request(text, token_);
    if (!req) {
        webkit_script_message_reply_return_error_message(reply, req.error().c_str());
        return;
    }
    const uint64_t id = next_call_++;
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
    if (!handled) reply->reject("Command " + req.cmd + " not found");
}

void Host::dispatch_plugin(NativeWindow& w, IpcRequest req, const std::shared_ptr<ReplyChannel>& reply) {
    const std::string uri = w.page_uri();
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
    PluginCall call{req.cmd, std::move(req.args), w.label(), std::move(*access), reply, *this};
    try {
        (*fn)(call);
    } catch (...) {
        reply->reject(call.key + " failed: " + what(std::current_exception()));
    }
}

void Host::drain() {
    for (const auto& m : outbox_->take_all()) {
        if (m.kind == OutMessage::Kind::Reply)
            deliver_reply(m);
        else
            deliver_event(m);
    }
}

void Host::deliver_reply(const OutMessage& m) {
    auto it = pending_.find(m.call_id);
    if (it == pending_.end()) return;
    const std::string text = encode_reply(m.ok, m.body);
    JSCValue* v = jsc_value_new_string(it->second.js, text.c_str());
    webkit_script_message_reply_return_value(it->second.reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(it->second.reply);
    g_object_unref(it->second.js);
    pending_.erase(it);
}

void Host::deliver_event(const OutMessage& m) {
    for (auto& w : windows_) {
        if (!w->alive() || !is_app_page(w->page_uri())) continue;
        for (const auto& l : w->events().listeners(m.event)) {
            const std::string msg = encode_event(m.event, l.event_id, m.body);
            GVariantDict d;
            g_variant_dict_init(&d, nullptr);
            g_variant_dict_insert_value(&d, "id", g_variant_new_int64(l.handler));
            g_variant_dict_insert_value(&d, "msg", g_variant_new_string(msg.c_str()));
            webkit_web_view_call_async_javascript_function(w->view(), kDeliver, -1, g_variant_dict_end(&d), nullptr,
                                                           nullptr, nullptr, delivered, nullptr);
        }
    }
}

}  // namespace sorvel::fw
