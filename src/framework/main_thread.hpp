#pragma once
// The GTK main thread: posting work to it and calling into it from others.
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace sorvel::fw {

void mark_main_thread();  // called once by the thread that runs the loop
bool on_main_thread();
// Main thread. Set to false when the loop ends: every call_on_main still
// waiting is then answered with its `if_gone`, and its work never runs.
void set_loop_running(bool running);
bool loop_running();

// Runs `fn` on the main thread from its loop, later, never inside this call.
void post_to_main(std::function<void()> fn);
// The same, once the loop has nothing else to do.
void post_to_main_when_idle(std::function<void()> fn);

namespace detail {

// One call_on_main waiting for the main thread. Exactly one of run (by the
// loop) and give_up (by the loop's end) happens: whichever claims it first.
class MainCall {
public:
    virtual ~MainCall() = default;
    bool claim() { return !claimed_.exchange(true); }
    virtual void run() = 0;
    virtual void give_up() = 0;

private:
    std::atomic<bool> claimed_{false};
};

// Queues `call` for the loop; false, queuing nothing, when the loop does not run.
bool queue_main_call(const std::shared_ptr<MainCall>& call);

}  // namespace detail

// Runs `fn` on the main thread and waits for its result; answers `if_gone`
// when the loop does not run, or ends before it has run `fn`.
template <class R, class F>
R call_on_main(F&& fn, R if_gone) {
    if (on_main_thread()) return fn();
    struct Call final : detail::MainCall {
        Call(F&& f, R gone) : fn(std::forward<F>(f)), if_gone(std::move(gone)) {}
        std::decay_t<F> fn;
        R if_gone;
        std::promise<R> result;
        void run() override {
            try {
                result.set_value(fn());
            } catch (...) {
                result.set_exception(std::current_exception());
            }
        }
        void give_up() override { result.set_value(std::move(if_gone)); }
    };
    auto call = std::make_shared<Call>(std::forward<F>(fn), std::move(if_gone));
    auto result = call->result.get_future();
    if (!detail::queue_main_call(call)) return std::move(call->if_gone);
    return result.get();
}

}  // namespace sorvel::fw
