/*
 * Runs two Boost.Asio io contexts, each on its own named thread, built on the first call to home()
 * and never destroyed. Lane 0's context is the one context() returns and the one sleep_for timers
 * use; next_lane() hands out both lanes in turn. Diagnostics written on an io thread are buffered
 * per thread and flushed by a 10 ms timer on that thread's lane, or at once when 16 KiB have
 * gathered. shutdown() sets stopping, wakes every registered sleeper, drops the work guards, stops
 * both contexts and joins the threads. sleep_for registers its sleeper under the same mutex
 * shutdown holds, so no sleeper can slip in after the wake-up.
 */
#include "common/io_context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sorvel::io {
namespace {

// next_lane takes its counter modulo this count, so connections alternate between the lanes.
constexpr int kLanes = 2;

// Set only inside the lane threads; on_io_thread reads this one, and write_diagnostics uses t_lane
// to choose buffering over a direct write.
thread_local bool t_io_thread = false;
thread_local boost::asio::io_context* t_lane = nullptr;

// Lines waiting on this io thread, and whether a flush is due.
struct PendingLines {
    std::string text;
    bool armed = false;
    std::unique_ptr<boost::asio::steady_timer> timer;
};
thread_local PendingLines t_pending;
// Once the buffer reaches 16 KiB it is written at once, without waiting for the timer.
constexpr std::size_t kFlushAt = 16 * 1024;

void write_now(std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
        // A failed or zero-byte write drops the rest of the text; a partial write moves on by the
        // count written.
        if (n <= 0) return;
        s.remove_prefix(std::size_t(n));
    }
}

void flush_pending() {
    write_now(t_pending.text);
    t_pending.text.clear();
}

struct Sleeper {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    explicit Sleeper(boost::asio::io_context& ioc) : timer(ioc) {}
    boost::asio::steady_timer timer;
};

struct Lane {
    boost::asio::io_context ioc{1};
    // Keeps run() from returning while the lane has no work; shutdown resets it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
};

struct Home {
    Lane lanes[kLanes];
    // Declared after lanes, so it binds to lane 0's context once that context has been built.
    boost::asio::io_context& ioc = lanes[0].ioc;
    std::atomic<unsigned> next{0};
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    std::mutex m;  // sleepers, shutdown
    std::set<std::shared_ptr<Sleeper>> sleepers;
    bool joined = false;

    Home() {
        for (auto& lane : lanes) {
            threads.emplace_back([&lane] {
                t_io_thread = true;
                t_lane = &lane.ioc;
                // If a handler throws, run() is called again so the lane keeps serving; it returns
                // normally only after stop(), and then the thread's leftover diagnostics are
                // written.
                for (;;) {
                    try {
                        lane.ioc.run();
                        flush_pending();
                        return;
                    } catch (...) {
                        // A handler must not throw; if one did, the others go on.
                    }
                }
            });
            pthread_setname_np(threads.back().native_handle(), "sorvel-io");
        }
    }
};

// Never destroyed: detached work may still refer to it at exit.
Home& home() {
    static Home* h = new Home();
    return *h;
}

}  // namespace

boost::asio::io_context& context() { return home().ioc; }

boost::asio::io_context& next_lane() {
    Home& h = home();
    // Unsigned wrap keeps the index in range; e.g. a counter of 5 gives lane 1.
    return h.lanes[h.next.fetch_add(1) % kLanes].ioc;
}

bool stopping() { return home().stopping.load(); }

bool on_io_thread() { return t_io_thread; }

void write_diagnostics(std::string_view lines) {
    // Off the io threads t_lane is null, so the text goes straight to stderr.
    if (!t_lane) return write_now(lines);
    t_pending.text.append(lines);
    if (t_pending.text.size() >= kFlushAt) return flush_pending();
    if (t_pending.armed) return;
    // The timer lives on this thread's own lane, so its handler runs on the same thread and sees
    // the same thread_local buffer.
    if (!t_pending.timer) t_pending.timer = std::make_unique<boost::asio::steady_timer>(*t_lane);
    t_pending.armed = true;
    t_pending.timer->expires_after(std::chrono::milliseconds(10));
    // Whatever the error code, the handler clears armed and flushes, so the next line arms a fresh
    // timer.
    t_pending.timer->async_wait([](const boost::system::error_code&) {
        t_pending.armed = false;
        flush_pending();
    });
}

void shutdown() {
    Home& h = home();
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(h.m);
        // Only the first caller gets past exchange; doing it under h.m means sleep_for cannot
        // register a sleeper after the wake-up loop below.
        if (h.stopping.exchange(true)) return;
        for (auto& s : h.sleepers) {
            std::lock_guard sl(s->m);
            s->done = true;
            s->cv.notify_all();
        }
        h.sleepers.clear();
        for (auto& lane : h.lanes) lane.guard.reset();
        threads.swap(h.threads);
    }
    // Called outside the lock; stop() makes run() return in each lane thread even while work is
    // pending.
    for (auto& lane : h.lanes) lane.ioc.stop();
    for (auto& t : threads) {
        // A lane thread cannot join itself, so it is detached and ends once its current handler
        // returns.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

bool sleep_for(std::chrono::milliseconds d) {
    Home& h = home();
    // Shared so the timer handler keeps the Sleeper alive even after this function has returned.
    auto s = std::make_shared<Sleeper>(h.ioc);
    {
        std::lock_guard lk(h.m);
        // Checked under the lock shutdown holds while waking sleepers, so a sleep begun after
        // shutdown returns false at once.
        if (h.stopping) return false;
        h.sleepers.insert(s);
    }
    s->timer.expires_after(d);
    s->timer.async_wait([s](const boost::system::error_code&) {
        std::lock_guard sl(s->m);
        s->done = true;
        s->cv.notify_all();
    });
    {
        std::unique_lock sl(s->m);
        // Woken by the timer handler or by shutdown setting done. On lane 0's own thread this wait
        // would block the very thread that has to run the timer handler.
        s->cv.wait(sl, [&] { return s->done; });
    }
    std::lock_guard lk(h.m);
    h.sleepers.erase(s);
    // True only when the wait ran out without shutdown having begun.
    return !h.stopping;
}

}  // namespace sorvel::io
