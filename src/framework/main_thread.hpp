#pragma once
// The GTK main thread: posting work to it and calling into it from others.
#include <functional>
#include <future>
#include <memory>

namespace sorvel::fw {

void mark_main_thread();  // called once by the thread that runs the loop
bool on_main_thread();
void set_loop_running(bool running);
bool loop_running();

// Runs `fn` on the main thread from its loop, later, never inside this call.
void post_to_main(std::function<void()> fn);
// The same, once the loop has nothing else to do.
void post_to_main_when_idle(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result; answers `if_gone`
// when the loop no longer runs.
template <class R, class F>
R call_on_main(F&& fn, R if_gone) {
    if (on_main_thread()) return fn();
    if (!loop_running()) return if_gone;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    post_to_main([task] { (*task)(); });
    return result.get();
}

}  // namespace sorvel::fw
