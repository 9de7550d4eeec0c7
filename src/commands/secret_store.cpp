/*
 * Puts checks and error wording around a SecretStore. An id that is empty or holds a NUL is
 * refused before the store is called, and each store error gets a fixed prefix. When saving, every
 * copy of the password in the store's error text is masked.
 */
#include "commands/secret_store.hpp"

namespace sorvel {
namespace {

constexpr std::string_view kStoreFailed = "Failed to store the password: ";
constexpr std::string_view kReadFailed = "Failed to read the password: ";

// A server id is one attribute value of the store: it must be a whole text.
std::optional<std::string> id_problem(std::string_view server_id) {
    if (server_id.empty()) return "the server id is empty";
    if (server_id.find('\0') != std::string_view::npos) return "the server id holds a NUL character";
    return std::nullopt;
}

// Each copy of `secret` becomes "***". The next search starts just past the inserted mask: "x pw
// y" with secret "pw" gives "x *** y". An empty secret returns the text unchanged.
std::string without(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

}  // namespace

Status store_server_password(SecretStore& store, std::string_view server_id, std::string_view password) {
    if (auto problem = id_problem(server_id)) return Err(std::string(kStoreFailed) + *problem);
    auto st = store.store(server_id, password);
    if (!st) return Err(std::string(kStoreFailed) + without(st.error(), password));
    return {};
}

Result<std::optional<std::string>> read_server_password(SecretStore& store, std::string_view server_id) {
    if (auto problem = id_problem(server_id)) return Err(std::string(kReadFailed) + *problem);
    auto found = store.lookup(server_id);
    // The lookup's error passes through as it is, since no password is known here.
    if (!found) return Err(std::string(kReadFailed) + found.error());
    return std::move(*found);
}

}  // namespace sorvel
