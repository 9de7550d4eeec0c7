#pragma once
// A process-wide value behind its own lock.
#include <mutex>

namespace sorvel {

template <class T>
struct Guarded {
    std::mutex m;
    T value{};
};

}  // namespace sorvel
