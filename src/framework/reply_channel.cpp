/*
 * CallReply carries the outcome of one page call to the outbox as a Reply message tagged with the
 * call's id. The atomic exchange on sent_ lets exactly one of resolve, reject or the destructor
 * send, even across threads.
 */
#include "framework/reply_channel.hpp"

#include <nlohmann/json.hpp>

namespace sorvel::fw {

CallReply::~CallReply() {
    if (!sent_.exchange(true)) send(false, "command " + command_ + " ended without a reply");
}

void CallReply::resolve(std::string reply_json) {
    if (sent_.exchange(true)) return;
    // Text that is not valid JSON is sent as a rejection instead. The call still counts as
    // answered.
    if (!nlohmann::json::accept(reply_json)) {
        send(false, "command " + command_ + " replied with a value that is not JSON");
        return;
    }
    send(true, std::move(reply_json));
}

void CallReply::reject(std::string error_text) {
    if (sent_.exchange(true)) return;
    send(false, std::move(error_text));
}

void CallReply::send(bool ok, std::string body) {
    auto box = box_.lock();
    // When the outbox no longer exists, the reply is dropped without error.
    if (!box) return;
    OutMessage m;
    m.kind = OutMessage::Kind::Reply;
    m.call_id = id_;
    m.ok = ok;
    m.body = std::move(body);
    box->push(std::move(m));
}

}  // namespace sorvel::fw
