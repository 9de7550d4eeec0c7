/*
 * Tracks which thread runs the GLib main loop and posts work to it as one-shot idle sources.
 * call_on_main requests from other threads are also kept in g_calls. When set_loop_running(false)
 * runs, every call still waiting there gets give_up. claim makes sure that only one of run and
 * give_up happens for each call.
 */
#include "framework/main_thread.hpp"

#include <glib.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvel::fw {
namespace {

std::atomic<std::thread::id> g_main_id{};
std::atomic<bool> g_running{false};

// The calls queued for the loop and not yet run; g_running changes under the
// same lock, so no call is queued after the loop's end has answered the rest.
std::mutex g_calls_m;
std::vector<std::shared_ptr<detail::MainCall>> g_calls;

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The function is boxed on the heap and owned by the source: run_once calls it once and removes
// the source, then destroy_fn deletes it. Attaching gives the default context its own reference,
// so ours is dropped at once.
void post(std::function<void()> fn, int priority) {
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, priority);
    g_source_set_callback(src, run_once, new std::function<void()>(std::move(fn)), destroy_fn);
    g_source_attach(src, nullptr);
    g_source_unref(src);
}

}  // namespace

void mark_main_thread() { g_main_id = std::this_thread::get_id(); }
bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void set_loop_running(bool running) {
    std::vector<std::shared_ptr<detail::MainCall>> gone;
    {
        std::lock_guard lk(g_calls_m);
        g_running = running;
        if (!running) gone.swap(g_calls);
    }
    // Calls are answered after the lock is released, since give_up fulfils a promise that another
    // thread is waiting on.
    for (auto& call : gone)
        if (call->claim()) call->give_up();
}

bool loop_running() { return g_running.load(); }

void post_to_main(std::function<void()> fn) { post(std::move(fn), G_PRIORITY_DEFAULT); }
void post_to_main_when_idle(std::function<void()> fn) { post(std::move(fn), G_PRIORITY_DEFAULT_IDLE); }

namespace detail {

bool queue_main_call(const std::shared_ptr<MainCall>& call) {
    {
        std::lock_guard lk(g_calls_m);
        if (!g_running) return false;
        g_calls.push_back(call);
    }
    // The closure first drops the call from g_calls. If the loop's end already took it, claim
    // fails and run is skipped.
    post_to_main([call] {
        {
            std::lock_guard lk(g_calls_m);
            auto it = std::find(g_calls.begin(), g_calls.end(), call);
            if (it != g_calls.end()) g_calls.erase(it);
        }
        if (call->claim()) call->run();
    });
    return true;
}

}  // namespace detail

}  // namespace sorvel::fw
