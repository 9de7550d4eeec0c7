#pragma once
// One call of a named command from the page, as the window layer hands it to
// the command handler.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/app_handle.hpp"

namespace sorvel {

// Receives exactly one reply per call, from any thread.
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    virtual void resolve(std::string reply_json) = 0;  // the JSON value, serialised
    virtual void reject(std::string error_text) = 0;   // one error text
};

struct CommandCall {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    std::shared_ptr<ReplyChannel> reply;
    std::shared_ptr<AppHandle> app;
};

// Returns true when the name is known (the reply is then sent, now or later),
// false when it is not (nothing was sent).
using CommandHandler = std::function<bool(CommandCall& call)>;

}  // namespace sorvel
