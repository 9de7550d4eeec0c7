/*
 * Runs one indexed job at a time on a fixed set of threads. for_each_index publishes the job under
 * the mutex, bumps generation and waits. Each thread sees the new generation, claims indices from
 * the shared atomic counter until they run out, then decrements busy, and the last one wakes the
 * caller. The destructor sets stopping and joins every thread.
 */
#include "downloader/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/runtime.hpp"

namespace sorvel {

struct WorkerPool::State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::thread> threads;
    bool stopping = false;

    // The current job.
    uint64_t generation = 0;
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::size_t busy = 0;  // threads still inside the current job
    std::string failure;

    void work() {
        // The last generation this thread ran, so a spurious wake-up does not repeat a job it
        // already finished.
        uint64_t seen = 0;
        std::unique_lock lk(m);
        for (;;) {
            cv.wait(lk, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            lk.unlock();
            for (;;) {
                // Relaxed order is enough: the counter only hands out distinct indices, and the
                // job's fields were published under the mutex before the wake-up.
                std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= count) break;
                try {
                    (*fn)(i);
                } catch (const std::exception& e) {
                    std::lock_guard g(m);
                    if (failure.empty()) failure = std::string("worker panicked: ") + e.what();
                } catch (...) {
                    std::lock_guard g(m);
                    if (failure.empty()) failure = "worker panicked: unknown error";
                }
            }
            lk.lock();
            // Each thread reaches this once per job, which matches busy being set to the thread
            // count.
            if (--busy == 0) cv.notify_all();
        }
    }
};

Result<std::unique_ptr<WorkerPool>> WorkerPool::create(std::size_t threads) {
    std::unique_ptr<WorkerPool> pool(new WorkerPool());
    pool->state_ = std::make_shared<State>();
    auto& st = *pool->state_;
    // With no threads, busy would start at 0 and for_each_index would return without ever calling
    // fn.
    threads = std::max<std::size_t>(threads, 1);
    try {
        st.threads.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) st.threads.emplace_back([s = pool->state_] { s->work(); });
    } catch (const std::exception& e) {
        // The destructor joins whatever did start.
        return Err(std::string("cannot start worker threads: ") + e.what());
    }
    return pool;
}

WorkerPool::~WorkerPool() {
    if (!state_) return;
    {
        std::lock_guard lk(state_->m);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    for (auto& t : state_->threads) t.join();
}

std::size_t WorkerPool::size() const { return state_->threads.size(); }

Status WorkerPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& fn) {
    auto& st = *state_;
    std::unique_lock lk(st.m);
    st.fn = &fn;
    st.count = count;
    st.next.store(0);
    st.failure.clear();
    // Set under the same lock before generation changes, so no thread can decrement busy for this
    // job before it is counted.
    st.busy = st.threads.size();
    ++st.generation;
    st.cv.notify_all();
    st.cv.wait(lk, [&] { return st.busy == 0; });
    st.fn = nullptr;
    if (!st.failure.empty()) return Err(st.failure);
    return Status();
}

std::size_t worker_pool_size(unsigned processors) {
    if (processors == 0) return 2;
    // For example, 8 processors give 4 threads, 3 give 1, and 16 still give 4.
    return std::min<std::size_t>(4, std::max<std::size_t>(1, processors / 2));
}

Result<std::unique_ptr<WorkerPool>> limited_pool(unsigned processors) {
    auto pool = WorkerPool::create(worker_pool_size(processors));
    if (pool.ok()) return pool;
    // hardware_concurrency may report 0, so the fallback has at least one thread. If that also
    // fails, the first error is returned.
    std::size_t fallback = std::max(1u, std::thread::hardware_concurrency());
    auto second = WorkerPool::create(fallback);
    if (second.ok()) return second;
    return Err(pool.error());
}

Result<std::unique_ptr<WorkerPool>> limited_pool() { return limited_pool(rt::available_parallelism()); }

}  // namespace sorvel
