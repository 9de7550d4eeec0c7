#pragma once
// An application handle that records the events sent to the page.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_handle.hpp"

namespace sorvel::testkit {

struct RecordedEvent {
    std::string name;
    std::string payload;  // as sent
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(payload); }
};

class RecordingApp : public AppHandle {
public:
    void emit(std::string_view event, std::string payload_json) override;
    std::shared_ptr<WindowHandle> window(std::string_view label) override { return nullptr; }
    [[noreturn]] void exit(int status) override;

    std::vector<RecordedEvent> events() const;
    // Payloads of one event name, in the order sent.
    std::vector<nlohmann::ordered_json> payloads(std::string_view name) const;

private:
    mutable std::mutex m_;
    std::vector<RecordedEvent> events_;
};

}  // namespace sorvel::testkit
