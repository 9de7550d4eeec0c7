// Work posted to the main loop, and calls from other threads waiting on it.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/main_thread.hpp"

namespace sorvel::fw {
namespace {

using namespace std::chrono_literals;

TEST(MainThread, IdleWorkWaitsForWorkPostedBeforeAndAfterIt) {
    std::string order;
    post_to_main_when_idle([&] { order += "idle "; });
    post_to_main([&] { order += "first "; });
    post_to_main([&] { order += "second "; });
    EXPECT_EQ(order, "");  // never inside the call
    for (int i = 0; i < 1000 && order.size() < 18; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(order, "first second idle ");
}

// This thread plays the main thread with a loop that runs until the scope ends.
class PretendLoop {
public:
    PretendLoop() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        mark_main_thread();
        set_loop_running(true);
    }
    // The loop ends; what is still queued stays in the context, as after a real loop's end.
    ~PretendLoop() { set_loop_running(false); }
    // Iterates until `done` holds, at most about a minute (a busy machine).
    template <class P>
    static bool iterate_until(P done) {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return done();
    }
};

TEST(MainThread, CallOnMainRunsOnTheLoopAndBringsBackTheResultOrTheException) {
    PretendLoop loop;
    const auto main_id = std::this_thread::get_id();
    auto value = std::async(std::launch::async, [&] {
        return call_on_main<int>([&] { return std::this_thread::get_id() == main_id ? 42 : -2; }, -1);
    });
    auto thrown = std::async(std::launch::async, [] {
        return call_on_main<int>([]() -> int { throw std::runtime_error("from the loop"); }, -1);
    });
    ASSERT_TRUE(PretendLoop::iterate_until([&] {
        return value.wait_for(0s) == std::future_status::ready && thrown.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_EQ(value.get(), 42);
    EXPECT_THROW(thrown.get(), std::runtime_error);
    // On the main thread itself the work runs at once.
    EXPECT_EQ(call_on_main<int>([] { return 7; }, -1), 7);
}

// The loop ends after a caller saw it running and queued its work: the
// caller gets `if_gone`, and its work never runs, not even when the context
// is iterated again later.
TEST(MainThread, CallOnMainWaitingWhenTheLoopEndsIsAnsweredWithIfGone) {
    std::atomic<int> ran{0};
    std::future<int> waiting;
    {
        PretendLoop loop;
        waiting = std::async(std::launch::async, [&] {
            return call_on_main<int>([&] { return ++ran; }, -1);
        });
        // Queued: its work waits in the main context.
        const bool queued = PretendLoop::iterate_until([] { return g_main_context_pending(nullptr) != FALSE; });
        ASSERT_TRUE(queued);
    }
    if (waiting.wait_for(60s) != std::future_status::ready) {
        // Let the waiter go rather than hang the test.
        mark_main_thread();
        set_loop_running(true);
        PretendLoop::iterate_until([&] { return waiting.wait_for(0s) == std::future_status::ready; });
        set_loop_running(false);
        FAIL() << "call_on_main still waited after the loop had ended";
    }
    EXPECT_EQ(waiting.get(), -1);
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(ran.load(), 0);

    // Once the loop has ended, a call answers at once and queues nothing.
    auto after = std::async(std::launch::async, [&] { return call_on_main<int>([&] { return ++ran; }, -3); });
    EXPECT_EQ(after.get(), -3);
    EXPECT_FALSE(g_main_context_pending(nullptr));
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace sorvel::fw
