/*
 * Tests how many threads a worker pool gets from a processor count. It also checks that
 * `for_each_index` runs every index exactly once on at most the pool's threads, can be reused for
 * several jobs, and turns an exception in a step into an error status without stopping the other
 * steps.
 */
#include "downloader/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace sorvel;

TEST(WorkerPool, SizeRule) {
    // Half the processors, at least 1 and at most 4; a count of 0 gets 2.
    const std::pair<unsigned, std::size_t> table[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2},  {6, 3},
                                                      {7, 3}, {8, 4}, {9, 4}, {32, 4}, {0, 2}};
    for (auto [p, want] : table) EXPECT_EQ(worker_pool_size(p), want) << p;
    auto pool = limited_pool(6);
    ASSERT_TRUE(pool.ok());
    EXPECT_EQ((*pool)->size(), 3u);
}

TEST(WorkerPool, RunsEveryIndexOnceWithinItsThreads) {
    auto pool = WorkerPool::create(3);
    ASSERT_TRUE(pool.ok());
    for (std::size_t count : {0u, 1u, 1000u}) {  // the same pool runs several jobs
        std::vector<std::atomic<int>> hits(count);
        std::atomic<int> now{0}, peak{0};
        auto st = (*pool)->for_each_index(count, [&](std::size_t i) {
            int n = ++now;
            // Raises `peak` to `n` unless another thread stored a larger value; a failed exchange
            // reloads `p` before the retry.
            for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
            }
            hits[i]++;
            // Yielding gives steps a chance to overlap, so `peak` measures real concurrency.
            std::this_thread::yield();
            --now;
        });
        ASSERT_TRUE(st.ok());
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
        EXPECT_LE(peak.load(), 3);
    }
}

TEST(WorkerPool, ExceptionInAStepIsReportedAndOthersStillRun) {
    auto pool = WorkerPool::create(2);
    ASSERT_TRUE(pool.ok());
    std::atomic<int> ran{0};
    auto st = (*pool)->for_each_index(10, [&](std::size_t i) {
        ++ran;
        if (i == 3) throw std::runtime_error("bad step");
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "worker panicked: bad step");
    // All ten steps still run, and the message is "worker panicked: " followed by the exception's
    // text.
    EXPECT_EQ(ran.load(), 10);
}
