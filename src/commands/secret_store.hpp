#pragma once
// Saved sign-in passwords, one per server id, kept in the desktop's secret
// store. The store itself sits behind SecretStore so that the commands can be
// exercised against an in-memory one.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sorvel {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Replaces whatever was saved for the id. The error is the cause alone.
    virtual Status store(std::string_view server_id, std::string_view password) = 0;
    // Nothing when no password is saved for the id.
    virtual Result<std::optional<std::string>> lookup(std::string_view server_id) = 0;
};

// "Failed to store the password: <cause>". The password never appears in an
// error text, whatever the store answered.
Status store_server_password(SecretStore& store, std::string_view server_id, std::string_view password);

// The saved password, nothing when none is saved;
// "Failed to read the password: <cause>".
Result<std::optional<std::string>> read_server_password(SecretStore& store, std::string_view server_id);

}  // namespace sorvel
