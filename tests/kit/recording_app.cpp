/*
 * Keeps every emitted event under a mutex so tests on any thread can read them; payloads() filters
 * a copy by name and parses each payload back in send order.
 */
#include "kit/recording_app.hpp"

#include <cstdio>
#include <cstdlib>

namespace sorvel::testkit {

void RecordingApp::emit(std::string_view event, std::string payload_json) {
    std::lock_guard lk(m_);
    events_.push_back({std::string(event), std::move(payload_json)});
}

// No test expects the code to end the process, so the call is reported on stderr and aborts.
void RecordingApp::exit(int status) {
    std::fprintf(stderr, "[TEST] unexpected exit(%d)\n", status);
    std::abort();
}

std::vector<RecordedEvent> RecordingApp::events() const {
    std::lock_guard lk(m_);
    return events_;
}

std::vector<nlohmann::ordered_json> RecordingApp::payloads(std::string_view name) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : events())
        if (e.name == name) out.push_back(e.json());
    return out;
}

}  // namespace sorvel::testkit
