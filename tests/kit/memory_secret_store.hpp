/*
 * Keeps passwords in a map keyed by server id behind one mutex. Every store and lookup call is
 * counted, refused or not. While a refusal cause is set, that operation returns an error carrying
 * it and leaves the map alone.
 */
#pragma once
// An in-memory secret store that can be told to refuse.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "commands/secret_store.hpp"

namespace sorvel::testkit {

class MemorySecretStore : public SecretStore {
public:
    Status store(std::string_view server_id, std::string_view password) override {
        std::lock_guard lk(m_);
        ++calls_;
        if (refuse_store_) return Err(*refuse_store_);
        saved_[std::string(server_id)] = std::string(password);
        return {};
    }
    Result<std::optional<std::string>> lookup(std::string_view server_id) override {
        std::lock_guard lk(m_);
        ++calls_;
        if (refuse_lookup_) return Err(*refuse_lookup_);
        auto it = saved_.find(std::string(server_id));
        // An unknown id is not an error: the lookup succeeds with an empty optional.
        if (it == saved_.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }

    // Passing nullopt lifts the refusal again.
    void refuse_store(std::optional<std::string> cause) {
        std::lock_guard lk(m_);
        refuse_store_ = std::move(cause);
    }
    void refuse_lookup(std::optional<std::string> cause) {
        std::lock_guard lk(m_);
        refuse_lookup_ = std::move(cause);
    }
    std::map<std::string, std::string> saved() {
        std::lock_guard lk(m_);
        return saved_;
    }
    int calls() {
        std::lock_guard lk(m_);
        return calls_;
    }

private:
    std::mutex m_;
    std::map<std::string, std::string> saved_;
    std::optional<std::string> refuse_store_, refuse_lookup_;
    int calls_ = 0;
};

}  // namespace sorvel::testkit
