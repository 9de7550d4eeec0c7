#pragma once
// The open connections of one local game proxy: their number capped, those
// that wait too long ended, and the answer bytes they hold counted.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "commands/game_proxy.hpp"

namespace sorvel::proxy {

int64_t now_ns();  // steady clock

// What a connection is doing, as its table sees it.
enum class Phase : uint8_t {
    head,     // waiting for (the rest of) a request; timed
    idle,     // between an answer and the next request; timed
    busy,     // a request is with the server (which has its own time-out)
    writing,  // an answer goes to the game; timed by the bytes it takes
};

// At the cap, a write that has taken nothing for this long marks a client
// that does not read: it gives its place up before any idle connection.
constexpr int64_t kStalledWrite = 1'000'000'000;  // ns

// A connection as its table holds it.
class Tracked {
public:
    virtual ~Tracked() = default;
    // Ends the connection; from any thread.
    virtual void end_from_table() = 0;

    std::atomic<Phase> phase{Phase::head};
    std::atomic<int64_t> deadline{0};  // steady clock, ns
    std::atomic<int64_t> moved{0};     // while writing: when the game last took bytes
    // An answer of the server has reached the game whole on this connection.
    std::atomic<bool> answered{false};
    // Under the table's lock:
    std::list<std::weak_ptr<Tracked>>::iterator where;
    bool listed = false;
};

// The open connections of one proxy, oldest first.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    explicit ConnectionTable(ProxyLimits l);
    ~ConnectionTable();

    // False when no connection can make room at the cap. The cap follows
    // the file limit as it is now.
    bool admit(const std::shared_ptr<Tracked>& t);
    void leave(Tracked* t);
    void start_sweeping();

    // Sets what one connection holds beyond its allowance from `mine` to
    // `bytes`. False, and nothing changed, when all connections together
    // would hold more than the bound; `force` takes what has come anyway.
    bool hold(std::size_t& mine, std::size_t bytes, bool force = false);

    // A large buffer or a connection was let go: the next sweep hands free
    // memory back to the system (the allocator keeps freed heap pages
    // otherwise: 100 clients that never read left 25-30 MiB behind without
    // this, 5-16 MiB with it for large buffers alone).
    void let_go_memory() { trim_.store(true, std::memory_order_relaxed); }

    ProxyLimits limits;

private:
    std::shared_ptr<Tracked> pick_locked();
    std::shared_ptr<Tracked> take_locked(const std::shared_ptr<Tracked>& t);
    void arm();
    void sweep();

    std::mutex m_;
    std::list<std::weak_ptr<Tracked>> list_;
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> trim_{false};
    boost::asio::steady_timer sweep_;
    std::chrono::milliseconds interval_{1000};
};

}  // namespace sorvel::proxy
