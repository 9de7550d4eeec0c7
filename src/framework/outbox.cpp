/*
 * Implements the outbox's bounded queue, batch ramp and trim bookkeeping, all under one mutex.
 * push counts event bytes and may wait on room_. take_ready gives the main thread replies and one
 * batch, counting the batch as a flight. batch_done and take_all give bytes back and wake waiting
 * pushers. arm_trim and take_trim answer true only when nothing is queued or on its way.
 */
#include "framework/outbox.hpp"

#include <algorithm>
#include <cstdint>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "framework/ipc_wire.hpp"

namespace sorvel::fw {

void Outbox::push(OutMessage m, bool may_wait) {
    const std::size_t n = bytes_of(m);
    bool was_empty;
    {
        std::unique_lock lk(m_);
        if (n > 0) {
            // With nothing counted, the stall clock starts at this push rather than at a batch
            // taken long ago.
            if (event_bytes_ == 0) progress_ = std::chrono::steady_clock::now();
            // Waits while the bound is full and the page has taken a batch
            // within `stall`; one event alone always goes.
            while (may_wait && event_bytes_ > 0 && event_bytes_ + n > limits_.event_bytes) {
                // progress_ moves on at every batch_done and take_all. With the 2 MiB bound and
                // 1.9 MiB counted, a 200 KiB event waits until room is freed, or until 10 s pass
                // with no batch taken.
                const auto until = progress_ + limits_.stall;
                if (std::chrono::steady_clock::now() >= until) break;
                room_.wait_until(lk, until);
            }
            event_bytes_ += n;
        }
        was_empty = queue_.empty();
        queue_.push_back(std::move(m));
    }
    if (was_empty && wake_) wake_();
}

Outbox::Ready Outbox::take_ready() {
    Ready out;
    std::lock_guard lk(m_);
    // A zero means a fresh flood. With the defaults, batches of 1, 2, 4, 8, 16 and 32 events go
    // one at a time; after the 32-event batch, batch_events_ is 64 and two flights may be out.
    if (batch_events_ == 0) batch_events_ = std::max<std::size_t>(1, limits_.first_batch_events);
    std::size_t events = 0;
    while (!queue_.empty()) {
        OutMessage& m = queue_.front();
        if (m.kind == OutMessage::Kind::Reply) {
            // A reply behind events waits for the next take, so it never overtakes events queued
            // before it.
            if (out.event_bytes > 0) break;  // after this batch has gone
        } else {
            const int flights = batch_events_ < limits_.ramp_events ? 1 : limits_.flights;
            // The flight limit is checked only before this batch's first event; replies at the
            // head still go out.
            if (out.event_bytes == 0 && flights_ >= flights) break;
            if (out.event_bytes >= limits_.batch_bytes || events >= batch_events_) break;
            out.event_bytes += bytes_of(m);
            ++events;
        }
        out.messages.push_back(std::move(m));
        queue_.pop_front();
    }
    if (out.event_bytes > 0) {
        ++flights_;
        // Doubling stops past half of SIZE_MAX, so the count cannot overflow.
        if (batch_events_ <= (SIZE_MAX >> 1)) batch_events_ *= 2;
    }
    return out;
}

std::deque<OutMessage> Outbox::take_all() {
    std::deque<OutMessage> out;
    {
        std::lock_guard lk(m_);
        out = std::exchange(queue_, {});
        // Only what was still queued is subtracted; batches already on their way stay counted
        // until their batch_done.
        for (const auto& m : out) event_bytes_ -= bytes_of(m);
        progress_ = std::chrono::steady_clock::now();
    }
    room_.notify_all();
    return out;
}

bool Outbox::batch_done(std::size_t event_bytes) {
    bool idle;
    {
        std::lock_guard lk(m_);
        if (flights_ > 0) --flights_;
        // min keeps the count from wrapping below zero if more is reported than is counted.
        event_bytes_ -= std::min(event_bytes, event_bytes_);
        since_trim_ += event_bytes;
        progress_ = std::chrono::steady_clock::now();
        idle = event_bytes_ == 0 && flights_ == 0 && queue_.empty();
        if (idle) batch_events_ = 0;  // the next flood ramps up again
    }
    room_.notify_all();
    return idle;
}

bool Outbox::arm_trim(std::size_t bytes) {
    std::lock_guard lk(m_);
    if (trim_armed_ || since_trim_ < bytes || event_bytes_ > 0 || flights_ > 0 || !queue_.empty()) return false;
    trim_armed_ = true;
    return true;
}

bool Outbox::take_trim() {
    std::lock_guard lk(m_);
    trim_armed_ = false;
    if (event_bytes_ > 0 || flights_ > 0 || !queue_.empty()) return false;
    since_trim_ = 0;
    return true;
}

void push_event(Outbox& box, std::string event, std::string payload_json, bool may_wait) {
    // encode_event inserts the payload unquoted, so only valid JSON may be queued.
    if (!nlohmann::json::accept(payload_json)) {
        std::fprintf(stderr, "[EVENT] dropped \"%s\": its payload is not JSON\n", event.c_str());
        return;
    }
    OutMessage m;
    m.kind = OutMessage::Kind::Event;
    m.event = std::move(event);
    m.body = std::move(payload_json);
    box.push(std::move(m), may_wait);
}

void append_batch_record(std::string& batch, int64_t handler, std::string_view event, uint64_t event_id,
                         std::string_view payload_json) {
    // After records for handlers 7 and 8, the batch reads [7,{...},8,{...}. finish_batch adds the
    // closing ], and an empty batch becomes [].
    batch += batch.empty() ? '[' : ',';
    batch += std::to_string(handler);
    batch += ',';
    batch += encode_event(event, event_id, payload_json);
}

void finish_batch(std::string& batch) { batch += batch.empty() ? "[]" : "]"; }

}  // namespace sorvel::fw
