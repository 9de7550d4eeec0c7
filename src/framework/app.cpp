/*
 * Builder records plug-ins, one set-up hook, one command handler and any number of window
 * listeners, each call returning the builder for chaining. run then moves them into a shared Host
 * and runs it.
 */
#include "framework/app.hpp"

#include "framework/host.hpp"
#include "framework/token.hpp"

namespace sorvel::fw {

Builder& Builder::plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventListener listener) {
    listeners_.push_back(std::move(listener));
    return *this;
}

Result<int> Builder::run(AppContext context) {
    // No Host is built when no IPC token can be made; the token's error is returned.
    auto token = make_ipc_token();
    if (!token) return Err(token.error());
    // The core plug-ins come first, then the added ones in the order they were given.
    std::vector<Plugin> all = core_plugins();
    for (auto& p : plugins_) all.push_back(std::move(p));
    auto host = std::make_shared<Host>(std::move(context), std::move(all), std::move(handler_), std::move(listeners_),
                                       std::move(*token));
    return host->run(setup_);
}

}  // namespace sorvel::fw
