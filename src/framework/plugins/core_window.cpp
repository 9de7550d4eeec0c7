// plugin:window|... - the operations of the page's own title bar.
#include "framework/host.hpp"
#include "framework/plugin.hpp"
#include "framework/plugins/args.hpp"

namespace sorvel::fw {
namespace {

// The window named by `label`, or the calling one when none is named.
NativeWindow* target(PluginCall& c) {
    auto label = args::optional_text(c, "label");
    if (!label) {
        c.reply->reject(label.error());
        return nullptr;
    }
    // A named window and the calling one are treated alike. If the window is missing or no longer
    // alive, the call is rejected here, so callers only need to stop on nullptr.
    const std::string& name = *label ? **label : c.window_label;
    NativeWindow* w = c.host.window(name);
    if (!w || !w->alive()) c.reply->reject("window not found: " + name);
    return w && w->alive() ? w : nullptr;
}

template <class Op>
PluginCommand window_op(Op op) {
    // Each command built this way finds its window and runs `op` on it. It resolves with JSON null
    // when the Status holds, or rejects with the Status's error.
    return [op](PluginCall& c) {
        NativeWindow* w = target(c);
        if (!w) return;
        auto s = op(*w);
        if (s)
            c.reply->resolve("null");
        else
            c.reply->reject(s.error());
    };
}

}  // namespace

Plugin window_plugin() {
    Plugin p{"window", {}};
    p.commands["minimize"] = window_op([](NativeWindow& w) { return w.minimize(); });
    p.commands["start_dragging"] = window_op([](NativeWindow& w) { return w.start_dragging(); });
    p.commands["close"] = [](PluginCall& c) {
        NativeWindow* w = target(c);
        if (!w) return;
        // The reply is given before the close is asked for, and the close's own Status is dropped.
        // So the page's call is answered even when it closes its own window.
        c.reply->resolve("null");
        (void)w->close();
    };
    return p;
}

}  // namespace sorvel::fw
