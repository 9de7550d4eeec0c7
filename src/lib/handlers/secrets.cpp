/*
 * Registers the two password commands over one shared store, and each lambda holds its own copy of
 * the shared pointer.
 */
#include "lib/handlers/secrets.hpp"

#include "commands/desktop_secret_store.hpp"

namespace sorvel::handlers {

Group secrets_group_with(std::shared_ptr<SecretStore> store) {
    return {
        {"store_server_password",
         [store](const Args& a, CommandContext&) {
             return to_reply(store_server_password(*store, a.text("serverId"), a.text("password")));
         }},
        {"read_server_password",
         [store](const Args& a, CommandContext&) -> Reply {
             // The result holds an optional password. A failure becomes an error reply, an absent
             // password becomes null, and a found one is moved out as its text.
             auto found = read_server_password(*store, a.text("serverId"));
             if (!found) return Err(found);
             if (!*found) return nlohmann::ordered_json(nullptr);
             return nlohmann::ordered_json(std::move(**found));
         }},
    };
}

// The default group uses the desktop store; secrets_group_with accepts any other store.
Group secrets_group() { return secrets_group_with(desktop_secret_store()); }

}  // namespace sorvel::handlers
