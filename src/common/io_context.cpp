#include "common/io_context.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sorvel::io {
namespace {

constexpr int kLanes = 2;

thread_local bool t_io_thread = false;

struct Sleeper {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    explicit Sleeper(boost::asio::io_context& ioc) : timer(ioc) {}
    boost::asio::steady_timer timer;
};

struct Lane {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
};

struct Home {
    Lane lanes[kLanes];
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
                for (;;) {
                    try {
                        lane.ioc.run();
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
    return h.lanes[h.next.fetch_add(1) % kLanes].ioc;
}

bool stopping() { return home().stopping.load(); }

bool on_io_thread() { return t_io_thread; }

void shutdown() {
    Home& h = home();
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(h.m);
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
    for (auto& lane : h.lanes) lane.ioc.stop();
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

bool sleep_for(std::chrono::milliseconds d) {
    Home& h = home();
    auto s = std::make_shared<Sleeper>(h.ioc);
    {
        std::lock_guard lk(h.m);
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
        s->cv.wait(sl, [&] { return s->done; });
    }
    std::lock_guard lk(h.m);
    h.sleepers.erase(s);
    return !h.stopping;
}

}  // namespace sorvel::io
