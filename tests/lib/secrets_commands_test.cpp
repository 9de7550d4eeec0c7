// The secret-store commands, from the page's JSON to the store and back,
// over an in-memory store.
#include <gtest/gtest.h>

#include <memory>

#include "kit/command_call.hpp"
#include "kit/memory_secret_store.hpp"
#include "lib/handlers/secrets.hpp"

namespace sorvel {
namespace {

using nlohmann::json;
using testkit::call_row;
using testkit::CallOutcome;
using testkit::MemorySecretStore;

// The table's rows (mode and keys) with handlers over `store`.
class SecretCommands : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each test starts with an empty store.
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();

    // Copies the table row's name, mode and keys but takes the handler from
    // secrets_group_with(store). Calls therefore decode arguments as the real row does but reach
    // the in-memory store. If the name has no row, it returns an empty outcome after the failed
    // expectation.
    CallOutcome run(const std::string& name, json args) {
        const CommandRow* row = find_command(name);
        EXPECT_NE(row, nullptr) << name;
        if (!row) return {};
        CommandRow faked{row->name, row->mode, row->keys, {}};
        for (auto& entry : handlers::secrets_group_with(store))
            if (entry.name == name) faked.handler = entry.fn;
        EXPECT_TRUE(faked.handler) << name;
        auto out = call_row(faked, std::move(args));
        // Every call must reply, whether it succeeds or fails.
        EXPECT_TRUE(out.replied) << name;
        return out;
    }
    CallOutcome save(const std::string& id, const std::string& password) {
        return run("store_server_password", {{"serverId", id}, {"password", password}});
    }
    CallOutcome read(const std::string& id) { return run("read_server_password", {{"serverId", id}}); }
};

TEST_F(SecretCommands, StoreReplacesAndReadGivesTheTextOrNull) {
    // An unknown id reads as the JSON text null.
    EXPECT_EQ(read("srv-1").text, "null");

    auto stored = save("srv-1", "first");
    EXPECT_TRUE(stored.ok);
    // A successful store replies with null.
    EXPECT_EQ(stored.text, "null");
    EXPECT_EQ(read("srv-1").text, "\"first\"");

    EXPECT_EQ(save("srv-1", "second").text, "null");
    EXPECT_EQ(read("srv-1").text, "\"second\"");
    // Storing under the same id replaces the entry rather than adding one.
    EXPECT_EQ(store->saved().size(), 1u);

    // Ids are kept apart exactly, and any text is a password.
    const std::string odd = std::string("p\xC3\xA4ss \"w\"\\ord\n") + '\0' + "tail";
    EXPECT_TRUE(save("SRV-1", odd).ok);
    // An id of "__proto__" and an empty password are kept like any other.
    EXPECT_TRUE(save("__proto__", "").ok);
    EXPECT_EQ(json::parse(read("SRV-1").text), odd);
    EXPECT_EQ(read("__proto__").text, "\"\"");
    EXPECT_EQ(read("srv-1").text, "\"second\"");
    EXPECT_EQ(read("srv-2").text, "null");
}

// An empty id and an id with a NUL are refused in both commands. calls() stays 0, showing that the
// store was never reached.
TEST_F(SecretCommands, IdsThatAreNotWholeTextsAreRefusedBeforeTheStore) {
    const std::string with_nul = std::string("a") + '\0' + "b";
    struct Case {
        std::string id, cause;
    };
    for (const auto& c : {Case{"", "the server id is empty"}, Case{with_nul, "the server id holds a NUL character"}}) {
        auto s = save(c.id, "pw");
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.text, "Failed to store the password: " + c.cause);
        auto r = read(c.id);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "Failed to read the password: " + c.cause);
    }
    EXPECT_EQ(store->calls(), 0);
}

TEST_F(SecretCommands, RefusalsAreClearAndNeverCarryThePassword) {
    // The refusal text contains the password twice, and the reply replaces each occurrence with
    // ***.
    store->refuse_store("secret store unavailable: no reply to hunter2, really hunter2");
    auto s = save("srv-1", "hunter2");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.text, "Failed to store the password: secret store unavailable: no reply to ***, really ***");
    EXPECT_TRUE(store->saved().empty());

    // Clears the store refusal so that only the lookup refusal applies to the read.
    store->refuse_store(std::nullopt);
    store->refuse_lookup("the secret store is locked");
    auto r = read("srv-1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Failed to read the password: the secret store is locked");
}

}  // namespace
}  // namespace sorvel
