#include "framework/outbox.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace sorvel::fw {

void Outbox::push(OutMessage m) {
    bool was_empty;
    {
        std::lock_guard lk(m_);
        was_empty = queue_.empty();
        queue_.push_back(std::move(m));
    }
    if (was_empty && wake_) wake_();
}

std::deque<OutMessage> Outbox::take_all() {
    std::lock_guard lk(m_);
    return std::exchange(queue_, {});
}

void push_event(Outbox& box, std::string event, std::string payload_json) {
    if (!nlohmann::json::accept(payload_json)) {
        std::fprintf(stderr, "[EVENT] dropped \"%s\": its payload is not JSON\n", event.c_str());
        return;
    }
    OutMessage m;
    m.kind = OutMessage::Kind::Event;
    m.event = std::move(event);
    m.body = std::move(payload_json);
    box.push(std::move(m));
}

}  // namespace sorvel::fw
