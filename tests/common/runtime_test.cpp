#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "kit/wait_until.hpp"

using namespace sorvel;

TEST(Runtime, TaskThatWaitsForItsOwnSubtasksDoesNotStarve) {
    // Many tasks each waiting on sub-tasks: the pool must grow, not deadlock.
    std::vector<rt::Task<int>> outer;
    for (int i = 0; i < 64; ++i) {
        outer.push_back(rt::spawn([i] {
            auto inner = rt::spawn([i] { return i * 2; });
            return inner.join().value();
        }));
    }
    int sum = 0;
    for (auto& t : outer) sum += t.join().value();
    EXPECT_EQ(sum, 2 * (63 * 64 / 2));
}

TEST(Runtime, ExceptionBecomesErrorText) {
    auto t = rt::spawn([]() -> int { throw std::runtime_error("boom"); });
    auto r = t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "task panicked: boom");
}

TEST(Runtime, SemaphoreBoundsConcurrency) {
    rt::Semaphore sem(3);
    std::atomic<int> now{0}, peak{0};
    std::vector<rt::Task<void>> tasks;
    for (int i = 0; i < 20; ++i) {
        tasks.push_back(rt::spawn([&] {
            auto permit = sem.acquire();
            int n = ++now;
            int p = peak.load();
            while (n > p && !peak.compare_exchange_weak(p, n)) {
            }
            // Holds the permit until three are held at once: the pool has
            // threads enough for all twenty, so only the bound stops a fourth.
            sorvel::testkit::wait_until([&] { return peak.load() >= 3; });
            --now;
        }));
    }
    for (auto& t : tasks) ASSERT_TRUE(t.join().ok());
    EXPECT_EQ(peak.load(), 3);
}

TEST(Runtime, CapturesAreReleasedWhenTheTaskEndsNotWhenJoined) {
    // A permit moved into a task must come back once the task has run, even
    // while nobody has joined it yet.
    rt::Semaphore sem(1);
    auto permit = sem.acquire();
    auto first = rt::spawn([p = std::move(permit)] { return 1; });
    auto second = rt::spawn([&] {
        auto again = sem.acquire();  // would wait forever if the first kept it
        return 2;
    });
    EXPECT_EQ(second.join().value(), 2);
    EXPECT_EQ(first.join().value(), 1);
}

TEST(Runtime, AFullPoolStillRunsTheSubtasksItsTasksWaitFor) {
    // Two threads, each task waiting for sub-tasks queued behind it: the
    // joiner runs a sub-task that no thread has taken.
    rt::ThreadPool pool("tiny", 2);
    std::vector<rt::Task<int>> outer;
    for (int i = 0; i < 4; ++i) {
        outer.push_back(rt::spawn_on(pool, [&pool, i] {
            std::vector<rt::Task<int>> inner;
            for (int k = 0; k < 4; ++k) inner.push_back(rt::spawn_on(pool, [i, k] { return i * 10 + k; }));
            int sum = 0;
            for (auto& t : inner) sum += t.join().value();
            return sum;
        }));
    }
    int total = 0;
    for (auto& t : outer) total += t.join().value();
    EXPECT_EQ(total, 4 * 6 + 10 * 4 * (0 + 1 + 2 + 3));
    EXPECT_GE(rt::task_pool_bound(), 64u);
    EXPECT_LE(rt::task_pool_bound(), 256u);
}
