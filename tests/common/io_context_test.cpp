#include "common/io_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "commands/game_proxy.hpp"
#include "kit/http_server.hpp"

using namespace sorvel;
using namespace std::chrono_literals;

TEST(IoContext, SleepsRunOnItsTimers) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(io::sleep_for(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_FALSE(io::on_io_thread());
}

// Shutting down ends the whole home, so it runs in a child process of its own.
TEST(IoContextDeathTest, ShutdownCutsWaitsShortAndStopsTheProxy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testkit::HttpServer server;
            auto port = start_proxy(server.base_url());
            if (!port) std::_Exit(10);
            std::atomic<int> woke{-1};
            std::thread sleeper([&] { woke = io::sleep_for(std::chrono::hours(1)) ? 1 : 0; });
            while (!io::stopping() && woke == -1) {
                // The sleeper may not have started its wait yet: shut down
                // either way; a wait that starts late returns at once.
                stop_proxy();
                io::shutdown();
            }
            sleeper.join();
            if (woke != 0) std::_Exit(11);
            if (io::sleep_for(1h)) std::_Exit(12);
            boost::asio::io_context ioc;
            boost::asio::ip::tcp::socket s(ioc);
            boost::system::error_code ec;
            s.connect({boost::asio::ip::make_address("127.0.0.1"), *port}, ec);
            std::_Exit(ec ? 0 : 13);  // the accept loop is closed
        },
        ::testing::ExitedWithCode(0), "");
}
