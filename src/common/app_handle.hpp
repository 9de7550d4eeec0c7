#pragma once
// What commands may use of the application: events to the page and the window
// operations. The window layer implements it; tests supply their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sorvel {

struct Monitor {
    uint32_t physical_width = 0;
    uint32_t physical_height = 0;
    double scale_factor = 1.0;
};

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Operations on one window. Safe to call from any thread: implementations
// marshal to the thread that owns the window.
class WindowHandle {
public:
    virtual ~WindowHandle() = default;
    virtual std::string label() const = 0;
    virtual bool has_webview() const = 0;
    virtual Status show() = 0;
    virtual Status minimize() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status close() = 0;
    virtual Status set_background_color(Rgba color) = 0;          // the window
    virtual Status set_webview_background_color(Rgba color) = 0;  // its page
    // Icon as decoded RGBA pixels, rows top to bottom.
    virtual Status set_icon_rgba(const uint8_t* rgba, uint32_t width, uint32_t height) = 0;
    virtual Result<std::optional<Monitor>> current_monitor() = 0;
    virtual Status set_size_logical(double width, double height) = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends a named event with a JSON payload (already serialised) to every
    // listener of the page. Delivery failures are silent.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    virtual std::shared_ptr<WindowHandle> window(std::string_view label) = 0;
    // Ends the process with the given status.
    [[noreturn]] virtual void exit(int status) = 0;
};

}  // namespace sorvel
