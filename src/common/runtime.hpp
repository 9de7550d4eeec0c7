#pragma once
// The async run time: command tasks, a pool for blocking work, counting
// semaphores. Tasks are plain functions on pooled threads; a pool grows on
// demand up to its bound and idle threads retire after a while. A task that
// joins one not yet started runs it itself, so waiting for sub-tasks never
// starves a full pool. Long-lived work (servers, process watches, timers)
// belongs on the io context (common/io_context.hpp), not here.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

namespace sorvel::rt {

class ThreadPool {
public:
    ThreadPool(std::string name, std::size_t max_threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> job);

    struct State;  // shared with the worker threads

private:
    std::shared_ptr<State> state_;
};

// Outcome of a task: its value, or a description of why it ended abnormally
// (an exception that escaped it).
template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::future<T> f) : f_(std::move(f)) {}
    // `run_here` runs the task on the joining thread unless a pool thread
    // has already taken it (it does nothing then).
    Task(std::future<T> f, std::function<void()> run_here) : f_(std::move(f)), run_here_(std::move(run_here)) {}
    bool valid() const { return f_.valid(); }

    // Waits for the task. Returns its value or "task panicked: <what>".
    Result<T> join() {
        if (run_here_ && f_.valid() && f_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            std::exchange(run_here_, nullptr)();
        try {
            if constexpr (std::is_void_v<T>) {
                f_.get();
                return Result<T>();
            } else {
                return Result<T>(f_.get());
            }
        } catch (const std::exception& e) {
            return Err(std::string("task panicked: ") + e.what());
        } catch (...) {
            return Err("task panicked: unknown error");
        }
    }

private:
    std::future<T> f_;
    std::function<void()> run_here_;
};

// Command tasks, reporters, sub-tasks: at most max(64, 16 x processors)
// threads, never more than 256.
ThreadPool& task_pool();
std::size_t task_pool_bound();
ThreadPool& blocking_pool();  // hashing, extraction jobs, process waits

// The function (and whatever it captured, such as a semaphore permit) is
// destroyed as soon as it has run, before the task's outcome is published.
template <class F, class R = std::invoke_result_t<std::decay_t<F>>>
Task<R> spawn_on(ThreadPool& pool, F&& fn) {
    struct Job {
        std::optional<std::decay_t<F>> fn;
        std::promise<R> promise;
        std::atomic<bool> taken{false};
    };
    auto job = std::make_shared<Job>();
    job->fn.emplace(std::forward<F>(fn));
    auto fut = job->promise.get_future();
    auto run = [job] {
        if (job->taken.exchange(true)) return;  // the joiner or a worker has it
        try {
            if constexpr (std::is_void_v<R>) {
                (*job->fn)();
                job->fn.reset();
                job->promise.set_value();
            } else {
                R value = (*job->fn)();
                job->fn.reset();
                job->promise.set_value(std::move(value));
            }
        } catch (...) {
            job->fn.reset();
            job->promise.set_exception(std::current_exception());
        }
    };
    pool.post(run);
    return Task<R>(std::move(fut), run);
}

template <class F>
auto spawn(F&& fn) {
    return spawn_on(task_pool(), std::forward<F>(fn));
}

template <class F>
auto spawn_blocking(F&& fn) {
    return spawn_on(blocking_pool(), std::forward<F>(fn));
}

// A task's point of yielding to the run time. Every running task has a
// thread of its own, so no task waits for another to yield and there is
// nothing to hand over; the operating system's sched_yield would only give
// the slice to other programs, which on a busy machine costs milliseconds a
// call.
inline void yield_now() {}

// Processors this process may use; 0 when that cannot be determined.
unsigned available_parallelism();

// Counting semaphore whose permits are held by RAII guards.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : free_(permits) {}

    class Permit {
    public:
        Permit() = default;
        explicit Permit(Semaphore* s) : s_(s) {}
        Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                s_ = std::exchange(o.s_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (s_) std::exchange(s_, nullptr)->give_back();
        }

    private:
        Semaphore* s_ = nullptr;
    };

    Permit acquire() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return free_ > 0; });
        --free_;
        return Permit(this);
    }

private:
    void give_back() {
        {
            std::lock_guard lk(m_);
            ++free_;
        }
        cv_.notify_one();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t free_;
};

}  // namespace sorvel::rt
