#pragma once
// Building and running the desktop application: plug-ins, the set-up step,
// the command handler and the window-event listener, then the event loop.
#include <functional>
#include <memory>
#include <vector>

#include "common/app_handle.hpp"
#include "common/command.hpp"
#include "common/result.hpp"
#include "framework/context.hpp"
#include "framework/plugin.hpp"

namespace sorvel::fw {

enum class WindowEvent { CloseRequested, Destroyed, Resized, Moved, Focused, Unfocused };

using SetupHook = std::function<Status(const std::shared_ptr<AppHandle>& app)>;
using WindowEventListener = std::function<void(WindowHandle& window, WindowEvent event)>;

class Builder {
public:
    Builder& plugin(Plugin p);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_window_event(WindowEventListener listener);

    // Opens the configured windows, calls the set-up step and runs the event
    // loop on this thread. Gives the exit status once the last window is
    // gone, or why the application could not run.
    Result<int> run(AppContext context);

private:
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    CommandHandler handler_;
    std::vector<WindowEventListener> listeners_;
};

}  // namespace sorvel::fw
