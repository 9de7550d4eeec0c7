#pragma once
// A fixed set of OS threads for one data-parallel job; shut down (joined)
// when the pool is destroyed.
#include <cstddef>
#include <functional>
#include <memory>

#include "common/result.hpp"

namespace sorvel {

class WorkerPool {
public:
    // Starts `threads` threads (at least 1); fails with the system's
    // description when they cannot all be started.
    static Result<std::unique_ptr<WorkerPool>> create(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const;

    // Runs fn(i) for every i in [0, count) on the pool's threads, lowest
    // indices first, and returns when all have ended. An exception escaping
    // fn is caught; the first one's text comes back as the error.
    Status for_each_index(std::size_t count, const std::function<void(std::size_t)>& fn);

    struct State;

private:
    WorkerPool() = default;
    std::shared_ptr<State> state_;
};

// Threads of the extraction pool for a processor count: min(4, max(1, P / 2)),
// 2 when the count is unknown (0).
std::size_t worker_pool_size(unsigned processors);

// A pool of worker_pool_size(processors) threads, or of the platform's
// default size when that cannot be built.
Result<std::unique_ptr<WorkerPool>> limited_pool(unsigned processors);
// The same for the processors this process may use.
Result<std::unique_ptr<WorkerPool>> limited_pool();

}  // namespace sorvel
