#pragma once
// The reply channel of one page call: the first resolve or reject wins and is
// queued on the outbox; later ones are ignored. A channel dropped without a
// reply rejects the call, so no page promise waits forever.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/command.hpp"
#include "framework/outbox.hpp"

namespace sorvel::fw {

class CallReply final : public ReplyChannel {
public:
    CallReply(std::weak_ptr<Outbox> box, uint64_t call_id, std::string command)
        : box_(std::move(box)), id_(call_id), command_(std::move(command)) {}
    ~CallReply() override;

    void resolve(std::string reply_json) override;
    void reject(std::string error_text) override;
    bool sent() const { return sent_.load(); }

private:
    void send(bool ok, std::string body);

    std::weak_ptr<Outbox> box_;
    uint64_t id_;
    std::string command_;
    std::atomic<bool> sent_{false};
};

}  // namespace sorvel::fw
