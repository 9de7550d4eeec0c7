/*
 * A thread pool that grows on demand up to a bound and lets idle workers retire. Each pool and its
 * detached workers share one State through a shared_ptr, guarded by its mutex. post queues a job
 * and either wakes an idle worker or starts a new one. The destructor sets stopping and waits
 * until the thread count reaches zero.
 */
#include "common/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace sorvel::rt {

struct ThreadPool::State {
    std::string name;
    std::size_t max_threads;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

namespace {

constexpr auto kIdleRetire = std::chrono::seconds(10);

void worker_loop(std::shared_ptr<ThreadPool::State> s) {
    std::unique_lock lk(s->m);
    for (;;) {
        ++s->idle;
        // A false result means ten seconds passed with no job and no stop, and the worker retires.
        // While stopping, jobs still queued are run first.
        bool got = s->cv.wait_for(lk, kIdleRetire, [&] { return s->stopping || !s->jobs.empty(); });
        --s->idle;
        if (s->jobs.empty()) {
            if (s->stopping || !got) break;
            continue;
        }
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lk.unlock();
        job();  // packaged tasks capture exceptions; a bare job must not throw
        // The job's captures are destroyed before relocking, so whatever they release does so
        // outside the pool's lock.
        job = nullptr;
        lk.lock();
    }
    --s->threads;
    s->cv.notify_all();
}

}  // namespace

ThreadPool::ThreadPool(std::string name, std::size_t max_threads) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

ThreadPool::~ThreadPool() {
    std::unique_lock lk(state_->m);
    state_->stopping = true;
    state_->cv.notify_all();
    state_->cv.wait(lk, [&] { return state_->threads == 0; });
}

void ThreadPool::post(std::function<void()> job) {
    std::unique_lock lk(state_->m);
    state_->jobs.push_back(std::move(job));
    // A new thread starts only when idle workers are fewer than queued jobs and the bound allows.
    // With one idle worker and one job, that worker is woken instead.
    if (state_->idle >= state_->jobs.size() || state_->threads >= state_->max_threads) {
        state_->cv.notify_one();
        return;
    }
    ++state_->threads;
    lk.unlock();
    try {
        std::thread t(worker_loop, state_);
        // The system limits thread names to 15 bytes plus the terminator.
        std::string n = state_->name.substr(0, 15);
        pthread_setname_np(t.native_handle(), n.c_str());
        t.detach();
    } catch (const std::system_error&) {
        // No new thread: the job waits for a running one.
        std::lock_guard relock(state_->m);
        --state_->threads;
    }
}

// Process-wide pools live until exit; they are never destroyed, so detached
// workers never outlive their state (it is shared with them).
std::size_t task_pool_bound() {
    const std::size_t n = available_parallelism();
    // 2 processors give 64, 8 give 128, and 32 are capped at 256; an unknown count (0) also gives
    // 64.
    return std::min<std::size_t>(std::max<std::size_t>(64, 16 * n), 256);
}

ThreadPool& task_pool() {
    static ThreadPool* p = new ThreadPool("sorvel-task", task_pool_bound());
    return *p;
}

ThreadPool& blocking_pool() {
    static ThreadPool* p = new ThreadPool("sorvel-blocking", 512);
    return *p;
}

unsigned available_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned hc = std::thread::hardware_concurrency();
    return hc;
}

}  // namespace sorvel::rt
