#pragma once
// Runs one command the way the page's channel does and waits for its reply.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/command.hpp"
#include "lib/command_dispatcher.hpp"
#include "lib/command_table.hpp"

namespace sorvel::testkit {

struct CallOutcome {
    bool replied = false;  // false: no reply within the deadline
    bool ok = false;
    std::string text;      // the JSON reply, or the error text
};

class WaitingReply : public ReplyChannel {
public:
    void resolve(std::string reply_json) override { finish(true, std::move(reply_json)); }
    void reject(std::string error_text) override { finish(false, std::move(error_text)); }

    CallOutcome wait(std::chrono::seconds deadline = std::chrono::seconds(60)) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, deadline, [&] { return out_.replied; });
        return out_;
    }

private:
    void finish(bool ok, std::string text) {
        {
            std::lock_guard lk(m_);
            if (out_.replied) return;
            out_ = {true, ok, std::move(text)};
        }
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    CallOutcome out_;
};

// Through one given row (its mode, keys and handler).
inline CallOutcome call_row(const CommandRow& row, nlohmann::json args) {
    auto reply = std::make_shared<WaitingReply>();
    CommandCall call{std::string(row.name), std::move(args), reply, nullptr};
    dispatch_command(row, call);
    return reply->wait();
}

// Through the launcher's own table, by name.
inline CallOutcome call_command(const std::string& name, nlohmann::json args) {
    auto reply = std::make_shared<WaitingReply>();
    CommandCall call{name, std::move(args), reply, nullptr};
    if (!command_dispatcher(call)) return {true, false, "Command " + name + " not found"};
    return reply->wait();
}

}  // namespace sorvel::testkit
