#pragma once
// The desktop's secret store (the Secret Service on the session bus, through
// libsecret). Passwords are kept under the schema
// "dev.telvanu.sorvel-launcher.ServerPassword" with the attribute
// "server-id", in the default collection.
#include <memory>

#include "commands/secret_store.hpp"

namespace sorvel {

inline constexpr std::string_view kSecretSchemaName = "dev.telvanu.sorvel-launcher.ServerPassword";
inline constexpr std::string_view kSecretServerIdAttribute = "server-id";

// Connects on first use, so creating it costs nothing at start-up.
std::shared_ptr<SecretStore> desktop_secret_store();

}  // namespace sorvel
