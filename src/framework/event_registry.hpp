#pragma once
// The page's event listeners, per page load. Main thread only.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::fw {

struct Listener {
    uint64_t event_id;  // what listen answered; what unlisten names
    int64_t handler;    // the page's callback id
};

// Event names: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

class EventRegistry {
public:
    uint64_t listen(std::string event, int64_t handler);
    bool unlisten(std::string_view event, uint64_t event_id);
    std::vector<Listener> listeners(std::string_view event) const;
    void clear() { by_event_.clear(); }  // ids keep counting up
    std::size_t size() const;

private:
    std::map<std::string, std::vector<Listener>, std::less<>> by_event_;
    uint64_t next_id_ = 1;
};

}  // namespace sorvel::fw
