/*
 * Keeps server passwords in the desktop secret store through libsecret's synchronous calls, keyed
 * by one string attribute holding the server id. Every call goes through a single shared store
 * object whose mutex lets only one call run at a time. Each GError is turned into a one-line cause
 * and freed there.
 */
#include "commands/desktop_secret_store.hpp"

#include <libsecret/secret.h>

#include <mutex>
#include <string>

namespace sorvel {
namespace {

const SecretSchema* schema() {
    // Built once; the zero initialisation leaves the rest of the attribute array empty, which ends
    // the schema's attribute list.
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = kSecretSchemaName.data();
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {kSecretServerIdAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// The cause in one line. Messages come from the bus and the store, never
// from the secret itself.
std::string cause(GError* error) {
    // Takes ownership of the error and frees it; a null error, as when a call fails without one,
    // gives the generic cause.
    if (!error) return "secret store unavailable";
    std::string message = error->message ? error->message : "";
    for (char& c : message)
        if (c == '\n' || c == '\r') c = ' ';
    // Read before the error is freed.
    const bool locked = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
    g_error_free(error);
    if (locked) return "the secret store is locked";
    return message.empty() ? "secret store unavailable" : "secret store unavailable: " + message;
}

class DesktopSecretStore final : public SecretStore {
public:
    Status store(std::string_view server_id, std::string_view password) override {
        std::lock_guard one_at_a_time(calls_);
        const std::string id(server_id);
        const std::string label = "Sorvel Launcher password for server " + id;
        // Built from pointer and length, so the password needs no terminating NUL and may hold any
        // bytes; the value is released right after the call.
        SecretValue* value = secret_value_new(password.data(), gssize(password.size()), "text/plain");
        GError* error = nullptr;
        // Stores into the default collection under the schema and the server-id attribute; the
        // trailing nullptr ends the attribute pairs.
        const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                              value, nullptr, &error,
                                                              kSecretServerIdAttribute.data(), id.c_str(), nullptr);
        secret_value_unref(value);
        if (!ok || error) return Err(cause(error));
        return {};
    }

    Result<std::optional<std::string>> lookup(std::string_view server_id) override {
        std::lock_guard one_at_a_time(calls_);
        const std::string id(server_id);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error,
                                                                kSecretServerIdAttribute.data(), id.c_str(), nullptr);
        if (error) {
            if (value) secret_value_unref(value);
            return Err(cause(error));
        }
        // No error and no value means nothing is stored for this server, which is an empty
        // optional rather than an error.
        if (!value) return std::optional<std::string>();
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Copied with its length so embedded NUL bytes survive, then the value is released.
        std::optional<std::string> password(std::in_place, bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return password;
    }

private:
    // Calls that overlap while the store asks to be unlocked can wait for
    // ever for an answer that never comes; one call at a time does not.
    std::mutex calls_;
};

}  // namespace

std::shared_ptr<SecretStore> desktop_secret_store() {
    // One instance for the whole process, so its mutex serialises every caller.
    static const std::shared_ptr<SecretStore> store = std::make_shared<DesktopSecretStore>();
    return store;
}

}  // namespace sorvel
