#include "commands/proxy_connections.hpp"

#include <malloc.h>

#include <algorithm>
#include <vector>

#include <boost/beast/core/error.hpp>

#include "common/io_context.hpp"
#include "common/runtime.hpp"

namespace sorvel::proxy {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ConnectionTable::ConnectionTable(ProxyLimits l) : limits(l), sweep_(io::context()) {}

ConnectionTable::~ConnectionTable() { sweep_.cancel(); }

bool ConnectionTable::admit(const std::shared_ptr<Tracked>& t) {
    const std::size_t cap = limits.max_connections ? limits.max_connections : proxy_connection_cap();
    std::vector<std::shared_ptr<Tracked>> evicted;
    {
        std::lock_guard lk(m_);
        while (list_.size() >= cap) {
            auto victim = pick_locked();
            if (!victim) break;
            evicted.push_back(std::move(victim));
        }
        if (list_.size() >= cap) {
            for (auto& e : evicted) e->end_from_table();
            return false;
        }
        list_.push_front(t);  // newest first; the oldest is at the back
        t->where = list_.begin();
        t->listed = true;
    }
    for (auto& e : evicted) e->end_from_table();
    return true;
}

void ConnectionTable::leave(Tracked* t) {
    std::lock_guard lk(m_);
    if (!t->listed) return;
    t->listed = false;
    list_.erase(t->where);
}

void ConnectionTable::start_sweeping() {
    const auto shortest = std::min({limits.header_timeout, limits.idle_timeout, limits.write_timeout});
    interval_ = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    arm();
}

bool ConnectionTable::hold(std::size_t& mine, std::size_t bytes, bool force) {
    if (bytes <= mine) {
        held_.fetch_sub(mine - bytes, std::memory_order_relaxed);
        mine = bytes;
        return true;
    }
    const std::size_t more = bytes - mine;
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
        if (!force && now + more > limits.held_answer_bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
    mine = bytes;
    return true;
}

// Under m_: takes out of the list, in this order, the oldest connection
// that has not sent its first whole request; the one whose answer the
// game has not taken for longest (at least kStalledWrite); the oldest
// one that has been served and waits for or reads its next request,
// unless some connection is still on its first request (a newcomer does
// not push out a connection that has been served while strangers hold
// the rest). Null when none may go; connections that make progress
// never do. Entries of connections already gone are dropped on the way.
std::shared_ptr<Tracked> ConnectionTable::pick_locked() {
    std::shared_ptr<Tracked> stalled, idle;
    bool strangers = false;
    int64_t stalled_since = now_ns() - kStalledWrite;
    for (auto it = list_.rbegin(); it != list_.rend();) {
        auto t = it->lock();
        if (!t) {
            it = std::make_reverse_iterator(list_.erase(std::next(it).base()));
            continue;
        }
        const Phase p = t->phase.load(std::memory_order_relaxed);
        const bool answered = t->answered.load(std::memory_order_relaxed);
        if (p == Phase::head && !answered) return take_locked(t);
        if (!answered) strangers = true;
        if (p == Phase::writing) {
            const int64_t moved = t->moved.load(std::memory_order_relaxed);
            if (moved <= stalled_since) {
                stalled_since = moved;
                stalled = t;
            }
        }
        if ((p == Phase::idle || p == Phase::head) && !idle) idle = t;
        ++it;
    }
    if (stalled) return take_locked(stalled);
    if (idle && !strangers) return take_locked(idle);
    return nullptr;
}

std::shared_ptr<Tracked> ConnectionTable::take_locked(const std::shared_ptr<Tracked>& t) {
    t->listed = false;
    list_.erase(t->where);
    return t;
}

void ConnectionTable::arm() {
    sweep_.expires_after(interval_);
    sweep_.async_wait([weak = weak_from_this()](boost::beast::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->sweep();
    });
}

void ConnectionTable::sweep() {
    std::vector<std::shared_ptr<Tracked>> late;
    const int64_t now = now_ns();
    {
        std::lock_guard lk(m_);
        for (auto it = list_.begin(); it != list_.end();) {
            auto t = it->lock();
            auto next = std::next(it);
            if (!t) {
                list_.erase(it);
            } else if (t->phase.load(std::memory_order_relaxed) != Phase::busy &&
                       t->deadline.load(std::memory_order_relaxed) <= now) {
                late.push_back(take_locked(t));
            }
            it = next;
        }
    }
    for (auto& t : late) t->end_from_table();
    if (trim_.exchange(false, std::memory_order_relaxed)) (void)rt::spawn_blocking([] { malloc_trim(0); });
    arm();
}

}  // namespace sorvel::proxy
