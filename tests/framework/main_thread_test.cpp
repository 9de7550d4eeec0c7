// Work posted to the main loop.
#include <gtest/gtest.h>
#include <glib.h>

#include <string>

#include "framework/main_thread.hpp"

namespace sorvel::fw {
namespace {

TEST(MainThread, IdleWorkWaitsForWorkPostedBeforeAndAfterIt) {
    std::string order;
    post_to_main_when_idle([&] { order += "idle "; });
    post_to_main([&] { order += "first "; });
    post_to_main([&] { order += "second "; });
    EXPECT_EQ(order, "");  // never inside the call
    for (int i = 0; i < 1000 && order.size() < 18; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(order, "first second idle ");
}

}  // namespace
}  // namespace sorvel::fw
