// The set-up step and the window-event listener, on a fake application.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/app_setup.hpp"

namespace sorvel {
namespace {

// The fake window and the fake app share this log, so one vector shows both kinds of call in the
// order setup_hook makes them.
struct Log {
    std::vector<std::string> calls;
};

class FakeWindow final : public WindowHandle {
public:
    explicit FakeWindow(Log& log) : log_(log) {}
    // Defaults to 1920x1080 at scale 1.0, which SmallMonitorRule shows needs no resize; tests
    // replace it with another monitor, an empty optional or an error.
    Result<std::optional<Monitor>> monitor = std::optional<Monitor>(Monitor{1920, 1080, 1.0});
    bool webview = true;
    bool background_fails = false;

    std::string label() const override { return "main"; }
    bool has_webview() const override { return webview; }
    Status show() override { return note("show"); }
    Status minimize() override { return note("minimize"); }
    Status unminimize() override { return note("unminimize"); }
    Status set_focus() override { return note("set_focus"); }
    Status close() override { return note("close"); }
    // The call is logged before the failure is decided, so the log shows the attempt even when it
    // fails.
    Status set_background_color(Rgba c) override {
        (void)note("window_background " + rgba(c));
        if (background_fails) return Err("no colour today");
        return {};
    }
    Status set_webview_background_color(Rgba c) override { return note("page_background " + rgba(c)); }
    Status set_icon_rgba(const uint8_t*, uint32_t w, uint32_t h) override {
        return note("icon " + std::to_string(w) + "x" + std::to_string(h));
    }
    Result<std::optional<Monitor>> current_monitor() override {
        (void)note("current_monitor");
        return monitor;
    }
    Status set_size_logical(double w, double h) override {
        return note("resize " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
    }

private:
    static std::string rgba(Rgba c) {
        return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + std::to_string(c.a);
    }
    Status note(std::string s) {
        log_.calls.push_back(std::move(s));
        return {};
    }
    Log& log_;
};

// FakeApp::exit throws this, so a test can catch the status instead of the process ending, and
// exit still never returns normally.
struct Exited : std::runtime_error {
    int status;
    explicit Exited(int s) : std::runtime_error("exit"), status(s) {}
};

class FakeApp final : public AppHandle {
public:
    explicit FakeApp(Log& log) : log_(log) {}
    std::shared_ptr<FakeWindow> main;
    void emit(std::string_view, std::string) override {}
    std::shared_ptr<WindowHandle> window(std::string_view label) override {
        log_.calls.push_back("window " + std::string(label));
        return label == "main" ? main : nullptr;
    }
    [[noreturn]] void exit(int status) override { throw Exited(status); }

private:
    Log& log_;
};

// The identifiers step logs itself. The icon decoder either fails with a fixed message or returns
// a 512x512 image of 512*512*4 bytes, all 255.
SetupInputs inputs(Log& log, bool icon_ok = true) {
    SetupInputs in;
    in.identifiers = [&log] { log.calls.push_back("identifiers"); };
    in.decode_icon = [icon_ok](std::span<const uint8_t>) -> Result<IconImage> {
        if (!icon_ok) return Err("Image header corrupt");
        return IconImage{std::vector<uint8_t>(512 * 512 * 4, 255), 512, 512};
    };
    return in;
}

bool resized(const Log& log) {
    for (const auto& c : log.calls)
        if (c.starts_with("resize")) return true;
    return false;
}

// Worked values: 1920/1.25 = 1536, and 2399/1.25 = 1919.2 truncates to 1919. A negative scale
// gives 0. A zero scale, whose quotient is infinite, clamps to the uint32 maximum, as does
// 4294967295/0.5.
TEST(AppSetup, LogicalExtentTruncatesAndClamps) {
    EXPECT_EQ(logical_extent(1920, 1.0), 1920u);
    EXPECT_EQ(logical_extent(1920, 1.25), 1536u);
    EXPECT_EQ(logical_extent(2399, 1.25), 1919u);  // 1919.2
    EXPECT_EQ(logical_extent(2560, 2.0), 1280u);
    EXPECT_EQ(logical_extent(1920, -1.0), 0u);
    EXPECT_EQ(logical_extent(1920, 0.0), 4294967295u);
    EXPECT_EQ(logical_extent(4294967295u, 0.5), 4294967295u);
    EXPECT_EQ(logical_extent(0, 1.0), 0u);
}

TEST(AppSetup, SmallMonitorRule) {
    struct Case {
        uint32_t w, h;
        double scale;
        bool resize;
    };
    const Case cases[] = {
        {1920, 1080, 1.0, false},
        {1920, 1080, 1.25, true},  // 1536 x 864
        {2560, 1440, 2.0, true},   // 1280 x 720
        {1920, 1079, 1.0, true},   // the height alone is enough
        {1919, 1080, 1.0, true},
        {2399, 1350, 1.25, true},  // 1919.2 truncates to 1919
        {2400, 1350, 1.25, false},
        {3840, 2160, 2.0, false},
        {3840, 2160, 1.0, false},
    };
    // Each case runs the whole set-up on a fresh log. A monitor counts as small when either
    // logical side falls below 1920x1080, e.g. 1920x1079 at 1.0, while 2400x1350 at 1.25 gives
    // exactly 1920x1080.
    for (const auto& c : cases) {
        Log log;
        FakeApp app(log);
        app.main = std::make_shared<FakeWindow>(log);
        app.main->monitor = std::optional<Monitor>(Monitor{c.w, c.h, c.scale});
        ASSERT_TRUE(setup_hook(app, inputs(log)).ok());
        EXPECT_EQ(resized(log), c.resize) << c.w << "x" << c.h << "@" << c.scale;
        EXPECT_EQ(is_small_monitor({c.w, c.h, c.scale}), c.resize);
        // Whatever the monitor, the resize target is the same 1088x612 logical size, and it is the
        // last call.
        if (c.resize) {
            EXPECT_EQ(log.calls.back(), "resize 1088x612");
        }
    }
}

TEST(AppSetup, StepsInOrder) {
    Log log;
    FakeApp app(log);
    app.main = std::make_shared<FakeWindow>(log);
    app.main->monitor = std::optional<Monitor>(Monitor{1600, 900, 1.0});
    ASSERT_TRUE(setup_hook(app, inputs(log)).ok());
    // Pins the whole order: identifiers come before the window lookup, then both backgrounds in
    // 9,9,11,255, the icon, the monitor query and the resize.
    const std::vector<std::string> expected = {
        "identifiers",         "window main", "window_background 9,9,11,255", "page_background 9,9,11,255",
        "icon 512x512",        "current_monitor", "resize 1088x612"};
    EXPECT_EQ(log.calls, expected);
}

TEST(AppSetup, FailuresAndAbsencesStillSucceed) {
    {  // no monitor
        Log log;
        FakeApp app(log);
        app.main = std::make_shared<FakeWindow>(log);
        // An empty optional means no monitor is known, so the query ends the log and no resize
        // follows.
        app.main->monitor = std::optional<Monitor>();
        EXPECT_TRUE(setup_hook(app, inputs(log)).ok());
        EXPECT_EQ(log.calls.back(), "current_monitor");
    }
    {  // the monitor query fails
        Log log;
        FakeApp app(log);
        app.main = std::make_shared<FakeWindow>(log);
        app.main->monitor = Err("no monitors");
        EXPECT_TRUE(setup_hook(app, inputs(log)).ok());
        EXPECT_FALSE(resized(log));
    }
    {  // no window "main": only the identifiers
        Log log;
        FakeApp app(log);
        // app.main stays null, so window("main") returns nullptr and set-up stops after the
        // lookup.
        EXPECT_TRUE(setup_hook(app, inputs(log)).ok());
        EXPECT_EQ(log.calls, (std::vector<std::string>{"identifiers", "window main"}));
    }
    {  // a window without a page
        Log log;
        FakeApp app(log);
        app.main = std::make_shared<FakeWindow>(log);
        // Without a page nothing is done to the window at all, not even its colours.
        app.main->webview = false;
        EXPECT_TRUE(setup_hook(app, inputs(log)).ok());
        EXPECT_EQ(log.calls, (std::vector<std::string>{"identifiers", "window main"}));
    }
    {  // the window refuses its colour: the page keeps its own, set-up goes on
        Log log;
        FakeApp app(log);
        app.main = std::make_shared<FakeWindow>(log);
        // window_background is still logged before the failure, so only page_background is missing
        // and the monitor query still runs.
        app.main->background_fails = true;
        EXPECT_TRUE(setup_hook(app, inputs(log)).ok());
        for (const auto& c : log.calls) EXPECT_FALSE(c.starts_with("page_background"));
        EXPECT_EQ(log.calls.back(), "current_monitor");
    }
}

TEST(AppSetup, AnIconThatDoesNotDecodeEndsTheProcessWith101) {
    Log log;
    FakeApp app(log);
    app.main = std::make_shared<FakeWindow>(log);
    // stderr is captured to check that the failure message is written as one line.
    testing::internal::CaptureStderr();
    try {
        (void)setup_hook(app, inputs(log, false));
        // Exited is thrown from FakeApp::exit, so reaching this line means a bad icon did not end
        // the process.
        ADD_FAILURE() << "set-up went on";
    } catch (const Exited& e) {
        EXPECT_EQ(e.status, 101);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to load icon: Image header corrupt"), std::string::npos) << err;
    // The first newline being the last character means the message is one line ending in a
    // newline.
    EXPECT_EQ(err.find('\n'), err.size() - 1);  // one line
}

TEST(AppSetup, DestroyedWindowStopsThePresenceOnly) {
    Log log;
    FakeWindow w(log);
    int stops = 0;
    const auto stop = [&] {
        ++stops;
        return Status(Err("not connected"));  // its failure is ignored
    };
    // CloseRequested and Other must not call stop; only Destroyed does, exactly once.
    for (auto e : {WindowEventKind::CloseRequested, WindowEventKind::Other}) window_event_listener(w, e, stop);
    EXPECT_EQ(stops, 0);
    window_event_listener(w, WindowEventKind::Destroyed, stop);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(log.calls.empty());  // the window itself is left alone
    // The real presence stop, never started, is fine to call.
    window_event_listener(w, WindowEventKind::Destroyed);
}

}  // namespace
}  // namespace sorvel
