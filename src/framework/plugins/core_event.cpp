// plugin:event|... - the page's event listeners and page-sent events.
#include "framework/event_registry.hpp"
#include "framework/host.hpp"
#include "framework/plugin.hpp"
#include "framework/plugins/args.hpp"

namespace sorvel::fw {
namespace {

constexpr std::string_view kBadName =
    "event name must include only alphanumeric characters, `-`, `/`, `:` and `_`";

// Reads "event" and also checks its characters, so a missing name and a malformed name both come
// back as invalid-args errors.
Result<std::string> event_name(const PluginCall& c) {
    auto e = args::text(c, "event");
    if (!e) return e;
    if (!valid_event_name(*e)) return Err(args::invalid(c, "event", kBadName));
    return e;
}

// The payload is re-serialized compactly. Invalid UTF-8 is replaced rather than thrown on, and a
// missing payload becomes "null".
void emit_from_page(PluginCall& c) {
    auto e = event_name(c);
    if (!e) return c.reply->reject(e.error());
    auto it = c.args.find("payload");
    std::string payload = it == c.args.end() ? "null" : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    c.host.emit(*e, std::move(payload));
    c.reply->resolve("null");
}

}  // namespace

Plugin event_plugin() {
    Plugin p{"event", {}};
    // The listener goes on the calling window's registry. The reply is the id from listen, which
    // unlisten takes back as eventId.
    p.commands["listen"] = [](PluginCall& c) {
        auto e = event_name(c);
        if (!e) return c.reply->reject(e.error());
        auto handler = args::integer(c, "handler");
        if (!handler) return c.reply->reject(handler.error());
        NativeWindow* w = c.host.window(c.window_label);
        if (!w) return c.reply->reject("window " + c.window_label + " is closed");
        c.reply->resolve(std::to_string(w->events().listen(*e, *handler)));
    };
    p.commands["unlisten"] = [](PluginCall& c) {
        auto e = event_name(c);
        if (!e) return c.reply->reject(e.error());
        auto id = args::integer(c, "eventId");
        if (!id) return c.reply->reject(id.error());
        // This resolves null even when the window is gone or the id is not positive, so a stale
        // listener raises no error.
        if (NativeWindow* w = c.host.window(c.window_label); w && *id > 0) w->events().unlisten(*e, uint64_t(*id));
        c.reply->resolve("null");
    };
    p.commands["emit"] = emit_from_page;
    p.commands["emit_to"] = emit_from_page;
    return p;
}

}  // namespace sorvel::fw
