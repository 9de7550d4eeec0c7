#include "framework/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace sorvel::fw {
namespace {

std::atomic<std::thread::id> g_main_id{};
std::atomic<bool> g_running{false};

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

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
void set_loop_running(bool running) { g_running = running; }
bool loop_running() { return g_running.load(); }

void post_to_main(std::function<void()> fn) { post(std::move(fn), G_PRIORITY_DEFAULT); }
void post_to_main_when_idle(std::function<void()> fn) { post(std::move(fn), G_PRIORITY_DEFAULT_IDLE); }

}  // namespace sorvel::fw
