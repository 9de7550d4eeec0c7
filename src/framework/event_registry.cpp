/*
 * Keeps the page's listeners in a map from event name to a vector, giving each listen a fresh id
 * from one counter shared by all names. unlisten needs both the name and the id, and drops a name
 * once its last listener is gone.
 */
#include "framework/event_registry.hpp"

#include <algorithm>

namespace sorvel::fw {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '/' || c == ':' || c == '_';
    });
}

uint64_t EventRegistry::listen(std::string event, int64_t handler) {
    // Ids start at 1 and are never reused, even across clear.
    uint64_t id = next_id_++;
    by_event_[std::move(event)].push_back({id, handler});
    return id;
}

bool EventRegistry::unlisten(std::string_view event, uint64_t event_id) {
    auto it = by_event_.find(event);
    if (it == by_event_.end()) return false;
    auto& v = it->second;
    auto pos = std::find_if(v.begin(), v.end(), [&](const Listener& l) { return l.event_id == event_id; });
    if (pos == v.end()) return false;
    v.erase(pos);
    if (v.empty()) by_event_.erase(it);
    return true;
}

std::vector<Listener> EventRegistry::listeners(std::string_view event) const {
    auto it = by_event_.find(event);
    // Returns a copy, so callers can go through it while listeners are added or removed.
    return it == by_event_.end() ? std::vector<Listener>{} : it->second;
}

std::size_t EventRegistry::size() const {
    std::size_t n = 0;
    for (const auto& [k, v] : by_event_) n += v.size();
    return n;
}

}  // namespace sorvel::fw
