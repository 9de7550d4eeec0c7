/*
 * Keeps one shared connection to the Discord client and sends SET_ACTIVITY commands on it.
 * connect_as() switches RPC_CLIENT to another application id by clearing and closing the old
 * connection. connect_client() then opens a new socket and completes the handshake in up to three
 * attempts. discord_rpc_update() sends while holding the RPC_CLIENT lock; after a failed send it
 * reconnects once with the stored application id and sends again. The start time is set on each
 * new connection made by connect_as() and cleared by discord_rpc_stop(); the reconnect in
 * discord_rpc_update() keeps it, so the shown elapsed time continues.
 */
#include "discord/presence.hpp"

#include <unistd.h>
#include <uuid/uuid.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/io_context.hpp"

namespace sorvel {

Guarded<std::unique_ptr<RpcConnection>> RPC_CLIENT;
Guarded<std::string> CURRENT_APP_ID;
Guarded<std::optional<uint64_t>> RPC_START_TIME;

namespace {

using json = nlohmann::json;  // std::map underneath: keys in ascending order
using namespace std::chrono_literals;

uint64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before the epoch gives 0 instead of wrapping around in the unsigned result.
    return s.count() < 0 ? 0 : uint64_t(s.count());
}

std::string new_nonce() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// Output is compact (indent -1), non-ASCII text is kept as it is, and invalid UTF-8 is replaced
// instead of throwing.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool qualifies(const std::optional<std::string>& label, const std::optional<std::string>& url) {
    return label && url && !label->empty() && !url->empty();
}

// Clearing and closing, errors ignored.
void clear_and_close(RpcConnection& c) {
    (void)c.socket.write_frame(discord::kFrame, activity_command(nullptr, 0, ::getpid(), new_nonce()));
    c.socket.close();
}

Result<std::unique_ptr<RpcConnection>> connect_client(const std::string& app_id) {
    const std::string handshake = dump(json{{"client_id", app_id}, {"v", 1}});
    std::string last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto c = std::make_unique<RpcConnection>();
        c->app_id = app_id;
        Status st = c->socket.open();
        if (st) st = c->socket.write_frame(discord::kHandshake, handshake);
        if (st) {
            auto reply = c->socket.read_frame();
            if (!reply) {
                st = Err(reply.error());
            } else if (!json::accept(reply->body)) {
                st = Err("the Discord handshake reply is not JSON");
            }
        }
        if (st) {
            io::sleep_for(1s);
            return c;
        }
        last = st.error();
        c.reset();
        if (!io::sleep_for(1s)) break;  // shutting down: no more attempts
    }
    return Err("connect failed after 3 attempts: " + last);
}

Status connect_as(const std::string& target) {
    std::lock_guard client(RPC_CLIENT.m);
    std::lock_guard app(CURRENT_APP_ID.m);
    // Both locks are held through the close, the two-second pause and the new connect, so no
    // update or stop runs in between.
    if (CURRENT_APP_ID.value == target && RPC_CLIENT.value) return {};
    if (RPC_CLIENT.value) {
        auto old = std::move(RPC_CLIENT.value);
        clear_and_close(*old);
        io::sleep_for(2s);
    }
    auto c = connect_client(target);
    if (!c) return Err(c.error());
    RPC_CLIENT.value = std::move(*c);
    CURRENT_APP_ID.value = target;
    // Only a new connection resets the start time; the early return above leaves it unchanged.
    std::lock_guard start(RPC_START_TIME.m);
    RPC_START_TIME.value = now_seconds();
    return {};
}

}  // namespace

std::string activity_command(const PresenceActivity* a, uint64_t start, int64_t pid, const std::string& nonce) {
    json activity = nullptr;
    if (a) {
        json assets = json::object();
        if (a->large_image) assets["large_image"] = *a->large_image;
        if (a->large_text) assets["large_text"] = *a->large_text;
        if (a->small_image) assets["small_image"] = *a->small_image;
        if (a->small_text) assets["small_text"] = *a->small_text;
        // The object's keys are written sorted, so buttons, details and state appear between
        // assets and timestamps whatever order they are set in.
        activity = json{{"assets", assets}, {"timestamps", {{"start", start}}}};
        json buttons = json::array();
        if (qualifies(a->button1_label, a->button1_url))
            buttons.push_back({{"label", *a->button1_label}, {"url", *a->button1_url}});
        if (qualifies(a->button2_label, a->button2_url))
            buttons.push_back({{"label", *a->button2_label}, {"url", *a->button2_url}});
        if (!buttons.empty()) activity["buttons"] = buttons;
        if (a->details) activity["details"] = *a->details;
        if (a->state) activity["state"] = *a->state;
    }
    // With a null activity this gives
    // {"args":{"activity":null,"pid":...},"cmd":"SET_ACTIVITY","nonce":...}, which clears the
    // presence.
    json cmd{{"args", {{"activity", activity}, {"pid", pid}}}, {"cmd", "SET_ACTIVITY"}, {"nonce", nonce}};
    return dump(cmd);
}

Status discord_rpc_init() { return connect_as(DEFAULT_APP_ID); }

Status discord_rpc_reconnect(const std::optional<std::string>& app_id) {
    return connect_as(app_id && !app_id->empty() ? *app_id : std::string(FALLBACK_APP_ID));
}

Status discord_rpc_update(const PresenceActivity& activity) {
    bool retry = true;
    for (;;) {
        std::string error;
        {
            std::lock_guard client(RPC_CLIENT.m);
            if (!RPC_CLIENT.value) {
                error = "Discord RPC not initialized";
            } else {
                std::optional<uint64_t> start;
                {
                    std::lock_guard st(RPC_START_TIME.m);
                    start = RPC_START_TIME.value;
                }
                // When no start time is recorded, the current time is used for this command only.
                const std::string body = activity_command(&activity, start ? *start : now_seconds(), ::getpid(), new_nonce());
                auto sent = RPC_CLIENT.value->socket.write_frame(discord::kFrame, body);
                if (sent) return {};
                error = sent.error();
            }
        }
        // Only the first failure leads to a reconnect; a failure after that is returned.
        if (!retry) return Err(error);
        // The RPC_CLIENT lock was released when the block above ended, so CURRENT_APP_ID is read
        // without holding it.
        std::string app_id;
        {
            std::lock_guard app(CURRENT_APP_ID.m);
            app_id = CURRENT_APP_ID.value;
        }
        if (app_id.empty()) return Err("Discord RPC not initialized");
        // This lock lasts until the end of the loop pass, so it is released before the send is
        // tried again at the top.
        std::lock_guard client(RPC_CLIENT.m);
        if (RPC_CLIENT.value) {
            RPC_CLIENT.value->socket.close();
            RPC_CLIENT.value.reset();
        }
        io::sleep_for(500ms);
        auto c = connect_client(app_id);
        // When this fails, RPC_CLIENT stays empty while CURRENT_APP_ID keeps its value, so a later
        // update tries to reconnect again.
        if (!c) return Err("reconnect failed: " + c.error());
        RPC_CLIENT.value = std::move(*c);
        retry = false;
    }
}

Status discord_rpc_stop() {
    std::lock_guard client(RPC_CLIENT.m);
    std::lock_guard app(CURRENT_APP_ID.m);
    std::lock_guard start(RPC_START_TIME.m);
    if (RPC_CLIENT.value) {
        auto old = std::move(RPC_CLIENT.value);
        clear_and_close(*old);
    }
    CURRENT_APP_ID.value.clear();
    RPC_START_TIME.value.reset();
    return {};
}

}  // namespace sorvel
