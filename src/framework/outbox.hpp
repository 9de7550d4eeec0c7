#pragma once
// One FIFO of everything that goes from native code to the page: replies to
// calls and events. Any thread may push; the main thread takes the messages
// in the order they were pushed, so a command's last event reaches the page
// before its reply.
//
// Events go to the page in batches, one call into the page for many events,
// and only a few batches are on their way at once. The events queued and on
// their way are bounded: a thread other than the main thread that pushes an
// event past the bound waits until the page has taken some, so a producer
// faster than the page is paced by it instead of piling events up in memory.
// A page that takes nothing for `stall` no longer holds producers back.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace sorvel::fw {

struct OutMessage {
    enum class Kind { Reply, Event };
    Kind kind = Kind::Reply;
    uint64_t call_id = 0;  // replies
    bool ok = false;       // replies: body is a JSON value (ok) or an error text
    std::string event;     // events
    std::string body;      // reply value / error text, or the event's JSON payload
};

struct OutboxLimits {
    std::size_t event_bytes = std::size_t{2} << 20;  // events queued and on their way
    std::size_t batch_bytes = std::size_t{512} << 10;  // events in one batch
    // After a quiet moment the first batch holds this many events, and each
    // next one twice as many as the last (up to batch_bytes); until a batch
    // may hold ramp_events, one batch at a time is on its way. So the page
    // draws the first steps of a flood one by one (it renders between two
    // calls), and a long flood still goes in a few large batches.
    std::size_t first_batch_events = 1;
    std::size_t ramp_events = 64;
    int flights = 2;                                   // batches on their way at once
    std::chrono::milliseconds stall{10000};
};

class Outbox {
public:
    // `wake` asks the main thread to drain; it is called, outside the lock,
    // whenever a push finds the queue empty.
    explicit Outbox(std::function<void()> wake, OutboxLimits limits = {})
        : wake_(std::move(wake)), limits_(limits) {}

    // Any thread. With `may_wait`, an event that finds the bound full waits
    // for room (see above); replies never wait.
    void push(OutMessage m, bool may_wait = false);

    // Main thread. What may go to the page now, in order: the replies at the
    // head, then events up to the next reply or the batch's size (in bytes,
    // and in events while a flood ramps up, see OutboxLimits), unless
    // `flights` batches are on their way already. Events taken count as one
    // batch on its way until batch_done(event_bytes) is called for it.
    struct Ready {
        std::deque<OutMessage> messages;
        std::size_t event_bytes = 0;  // 0: no events, no batch
    };
    Ready take_ready();
    // Everything queued, as one lot that is no longer counted on its way.
    std::deque<OutMessage> take_all();

    // Main thread: a batch has reached the page (or was dropped). Answers
    // whether that leaves nothing queued or on its way.
    bool batch_done(std::size_t event_bytes);

    // Main thread. After a flood of events the heap keeps what it held for
    // them. arm_trim answers true once the outbox is idle and at least
    // `bytes` of events went through since the heap was last given back;
    // take_trim then answers whether to give it back now (still idle), and
    // arm_trim may answer true again at the next idle moment if not.
    bool arm_trim(std::size_t bytes);
    bool take_trim();

    static std::size_t bytes_of(const OutMessage& m) {
        return m.kind == OutMessage::Kind::Event ? m.event.size() + m.body.size() : 0;
    }

private:
    std::mutex m_;
    std::condition_variable room_;
    std::deque<OutMessage> queue_;
    std::function<void()> wake_;
    const OutboxLimits limits_;
    std::size_t event_bytes_ = 0;  // queued and on their way
    std::size_t since_trim_ = 0;
    bool trim_armed_ = false;
    int flights_ = 0;
    std::size_t batch_events_ = 0;  // events the next batch may hold; 0 until set from the limits
    std::chrono::steady_clock::time_point progress_{};  // last time the page took a batch
};

// Queues an event; a payload that is not JSON is dropped with a diagnostic.
void push_event(Outbox& box, std::string event, std::string payload_json, bool may_wait = false);

// Adds one listener's record to a batch for the page's bridge: a JSON array
// of handler ids, each followed by its record {"event", "id", "payload"}.
// `batch` starts empty; finish_batch closes it.
void append_batch_record(std::string& batch, int64_t handler, std::string_view event, uint64_t event_id,
                         std::string_view payload_json);
void finish_batch(std::string& batch);

}  // namespace sorvel::fw
