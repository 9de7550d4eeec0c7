#pragma once
// The secret-store commands over a given store (the desktop's by default).
#include <memory>

#include "commands/secret_store.hpp"
#include "lib/handlers/handlers.hpp"

namespace sorvel::handlers {

Group secrets_group_with(std::shared_ptr<SecretStore> store);

}  // namespace sorvel::handlers
