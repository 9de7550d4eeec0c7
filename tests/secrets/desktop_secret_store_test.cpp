// The secret-store commands on the real desktop secret store. Run by CTest
// twice: inside tests/kit/with_keyring.sh (a private session bus with an
// unlocked gnome-keyring), and with no session bus at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "commands/desktop_secret_store.hpp"
#include "common/process.hpp"
#include "kit/command_call.hpp"
#include "kit/temp_dir.hpp"

namespace sorvel {
namespace {

using nlohmann::json;
using testkit::call_command;

// True only when the variable is set and equal to value. An unset variable gives false.
bool env_is(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::string(v) == value;
}

// Two random_device draws appended to the prefix make ids and passwords unlikely to match anything
// already in the keyring.
std::string random_text(const char* prefix) {
    std::random_device rd;
    return prefix + std::to_string(rd()) + std::to_string(rd());
}

// Standard error of this process, gathered into a file while alive.
class StderrCapture {
public:
    // Flushes stdio first so earlier output still goes to the real stderr. It then saves fd 2 with
    // dup and points fd 2 at the file, which is truncated and created with mode 0600. The file's
    // own descriptor is closed because fd 2 now refers to it.
    explicit StderrCapture(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Flushes, restores the saved fd 2, then reads back everything written to the file. Until this
    // is called, fd 2 stays redirected.
    std::string finish() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::ifstream f(path_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::string path_;
    // Set by the constructor to the duplicate of the original fd 2.
    int saved_ = -1;
};

// The documented names, as another program of the desktop looks them up.
Result<proc::Output> secret_tool(const std::string& verb, const std::string& id) {
    // Runs secret-tool with the attribute pairs xdg:schema=kSecretSchemaName and
    // kSecretServerIdAttribute=id. G_MESSAGES_DEBUG is given as nullopt in its environment.
    proc::Options quiet;
    quiet.env = {{"G_MESSAGES_DEBUG", std::nullopt}};
    return proc::run("secret-tool",
                     {verb, "xdg:schema", std::string(kSecretSchemaName), std::string(kSecretServerIdAttribute), id},
                     quiet);
}

TEST(DesktopSecretStore, PasswordsRoundTripThroughTheCommands) {
    // Skipped unless SORVEL_KEYRING_SESSION is exactly "1".
    if (!env_is("SORVEL_KEYRING_SESSION", "1")) GTEST_SKIP() << "needs tests/kit/with_keyring.sh around it";
    testkit::TempDir tmp;
    // All stderr written during the calls is gathered so the test can check that neither password
    // appears in it.
    StderrCapture log((tmp / "stderr.txt").string());

    const std::string id = random_text("server-");
    const std::string first = random_text("first-pw-"), second = random_text("second-pw-");
    const auto read = [&](const std::string& server) {
        return call_command("read_server_password", {{"serverId", server}});
    };
    const auto store = [&](const std::string& server, const std::string& password) {
        return call_command("store_server_password", {{"serverId", server}, {"password", password}});
    };

    // Every call runs before log.finish and every check after it, so failure messages go to the
    // real stderr rather than into the file.
    auto none = read(id);
    auto stored = store(id, first);
    auto got_first = read(id);
    auto replaced = store(id, second);
    auto got_second = read(id);
    auto other = read(id + "-other");
    // secret-tool lookup must return the second password, which shows the item sits under the
    // expected schema and attribute. Clearing it with secret-tool and then reading null shows the
    // command reads that same item.
    auto outside = secret_tool("lookup", id);
    auto cleared = secret_tool("clear", id);
    auto after_clear = read(id);
    const std::string err = log.finish();

    EXPECT_EQ(none.text, "null");
    EXPECT_TRUE(stored.ok) << stored.text;
    EXPECT_EQ(stored.text, "null");
    EXPECT_EQ(got_first.text, json(first).dump());
    EXPECT_TRUE(replaced.ok) << replaced.text;
    EXPECT_EQ(got_second.text, json(second).dump());
    EXPECT_EQ(other.text, "null");
    ASSERT_TRUE(outside.ok()) << outside.error();
    EXPECT_EQ(outside->stdout_bytes, second) << "stored under another schema or attribute";
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    EXPECT_EQ(after_clear.text, "null");
    EXPECT_EQ(err.find(first), std::string::npos) << err;
    EXPECT_EQ(err.find(second), std::string::npos) << err;
    // The captured text is written back to the real stderr once the checks are done.
    std::fprintf(stderr, "%s", err.c_str());
}

TEST(DesktopSecretStore, CallsAtOnceKeepTheirOwnPasswords) {
    if (!env_is("SORVEL_KEYRING_SESSION", "1")) GTEST_SKIP() << "needs tests/kit/with_keyring.sh around it";
    // Sends the call through command_dispatcher and returns the reply to wait on. The dispatcher
    // must accept the call, which it signals by returning true.
    const auto start = [](const std::string& name, json args) {
        auto reply = std::make_shared<testkit::WaitingReply>();
        CommandCall call{name, std::move(args), reply, nullptr};
        EXPECT_TRUE(command_dispatcher(call));
        return reply;
    };
    const std::string base = random_text("many-");
    constexpr int n = 8;
    std::vector<std::shared_ptr<testkit::WaitingReply>> stores, reads;
    for (int i = 0; i < n; ++i)
        stores.push_back(start("store_server_password", {{"serverId", base + std::to_string(i)},
                                                         {"password", "pw-" + std::to_string(i)}}));
    // All stores are waited on before any read starts, so each read follows its own completed
    // store.
    for (auto& r : stores) EXPECT_EQ(r->wait().text, "null");
    for (int i = 0; i < n; ++i) reads.push_back(start("read_server_password", {{"serverId", base + std::to_string(i)}}));
    // Each read must return its own password, "pw-" plus its index.
    for (int i = 0; i < n; ++i) EXPECT_EQ(reads[i]->wait().text, json("pw-" + std::to_string(i)).dump());
}

TEST(DesktopSecretStore, ALockedStoreRefusesEveryCallAndNoneHangs) {
    if (!env_is("SORVEL_KEYRING_SESSION", "1")) GTEST_SKIP() << "needs tests/kit/with_keyring.sh around it";
    const std::string id = random_text("locked-");
    ASSERT_EQ(call_command("store_server_password", {{"serverId", id}, {"password", "before"}}).text, "null");
    // Lock the login collection; nobody can answer the unlock prompt here.
    auto lock = proc::run("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                        "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_TRUE(lock.ok() && lock->status.success()) << (lock.ok() ? lock->stderr_text() : lock.error());

    const auto start = [](const std::string& name, json args) {
        auto reply = std::make_shared<testkit::WaitingReply>();
        CommandCall call{name, std::move(args), reply, nullptr};
        EXPECT_TRUE(command_dispatcher(call));
        return reply;
    };
    std::vector<std::shared_ptr<testkit::WaitingReply>> stores, reads;
    // Eight stores and eight reads are interleaved, all in flight at once on the locked store.
    for (int i = 0; i < 8; ++i) {
        stores.push_back(start("store_server_password", {{"serverId", id}, {"password", "after"}}));
        reads.push_back(start("read_server_password", {{"serverId", id}}));
    }
    for (auto& r : stores) {
        auto out = r->wait();
        // replied false means the wait ended without any reply.
        ASSERT_TRUE(out.replied) << "a store never answered";
        EXPECT_EQ(out.text, "Failed to store the password: the secret store is locked");
    }
    for (auto& r : reads) {
        auto out = r->wait();
        ASSERT_TRUE(out.replied) << "a read never answered";
        // A read may give null or fail, but it must never give "after", because every store of
        // that value was refused.
        EXPECT_TRUE(out.text == "null" || !out.ok) << out.text;
        EXPECT_NE(out.text, "\"after\"");
    }
}

TEST(DesktopSecretStore, WithoutASessionBusBothCommandsFailClearly) {
    // Skipped unless SORVEL_EXPECT_NO_BUS is exactly "1".
    if (!env_is("SORVEL_EXPECT_NO_BUS", "1")) GTEST_SKIP() << "run with no session bus (see tests/CMakeLists.txt)";
    const std::string password = random_text("pw-");
    auto stored = call_command("store_server_password", {{"serverId", "srv"}, {"password", password}});
    auto read = call_command("read_server_password", {{"serverId", "srv"}});
    ASSERT_TRUE(stored.replied && read.replied);
    EXPECT_FALSE(stored.ok);
    // rfind(prefix, 0) returning 0 tests that the text starts with the prefix.
    EXPECT_EQ(stored.text.rfind("Failed to store the password: secret store unavailable", 0), 0u) << stored.text;
    // The failure text must not contain the password.
    EXPECT_EQ(stored.text.find(password), std::string::npos);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.text.rfind("Failed to read the password: secret store unavailable", 0), 0u) << read.text;
}

}  // namespace
}  // namespace sorvel
