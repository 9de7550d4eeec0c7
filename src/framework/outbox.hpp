#pragma once
// One FIFO of everything that goes from native code to the page: replies to
// calls and events. Any thread may push; the main thread takes the messages
// in the order they were pushed, so a command's last event reaches the page
// before its reply.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace sorvel::fw {

struct OutMessage {
    enum class Kind { Reply, Event };
    Kind kind = Kind::Reply;
    uint64_t call_id = 0;  // replies
    bool ok = false;       // replies: body is a JSON value (ok) or an error text
    std::string event;     // events
    std::string body;      // reply value / error text, or the event's JSON payload
};

class Outbox {
public:
    // `wake` asks the main thread to drain; it is called, outside the lock,
    // whenever a push finds the queue empty.
    explicit Outbox(std::function<void()> wake) : wake_(std::move(wake)) {}

    void push(OutMessage m);
    std::deque<OutMessage> take_all();

private:
    std::mutex m_;
    std::deque<OutMessage> queue_;
    std::function<void()> wake_;
};

// Queues an event; a payload that is not JSON is dropped with a diagnostic.
void push_event(Outbox& box, std::string event, std::string payload_json);

}  // namespace sorvel::fw
