#pragma once
// Polls until a condition holds, for as long as a busy machine may need.
#include <chrono>
#include <thread>

namespace sorvel::testkit {

template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace sorvel::testkit
