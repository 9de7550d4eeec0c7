#include "discord/presence.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "kit/fake_discord.hpp"
#include "kit/process_state.hpp"
#include "kit/temp_dir.hpp"

using namespace sorvel;
using namespace sorvel::testkit;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Discord looked for under a fresh XDG_RUNTIME_DIR; the presence starts idle.
class Presence : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_RUNTIME_DIR", dir.path().string());
        (void)discord_rpc_stop();
    }
    void TearDown() override { (void)discord_rpc_stop(); }

    std::unique_ptr<FakeDiscord> discord(const std::string& where = "discord-ipc-0") {
        return std::make_unique<FakeDiscord>(dir / where);
    }

    EnvGuard env;
    TempDir dir;
};

std::string handshake(const std::string& id) { return R"({"client_id":")" + id + R"(","v":1})"; }

// The nonce of a frame, checked for its form.
std::string nonce_of(const std::string& body) {
    auto n = json::parse(body).at("nonce").get<std::string>();
    EXPECT_EQ(n.size(), 36u);
    EXPECT_EQ(n[14], '4') << n;  // version 4
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef-"), std::string::npos) << n;
    return n;
}

uint64_t start_time() {
    std::lock_guard lk(RPC_START_TIME.m);
    return RPC_START_TIME.value.value_or(0);
}

}  // namespace

TEST(PresenceFrames, ActivityCommandIsCompactWithSortedKeys) {
    PresenceActivity a;
    a.state = "Sörvel";  // non-ASCII stays UTF-8
    a.details = "";
    a.large_image = "nfsw";
    a.small_text = "In-Game";
    a.button1_label = "Site";
    a.button1_url = "";  // empty url: button 1 does not qualify
    a.button2_label = "Two";
    a.button2_url = "https://two";
    EXPECT_EQ(activity_command(&a, 1700000000, 42, "n"),
              R"({"args":{"activity":{"assets":{"large_image":"nfsw","small_text":"In-Game"},)"
              R"("buttons":[{"label":"Two","url":"https://two"}],"details":"","state":"Sörvel",)"
              R"("timestamps":{"start":1700000000}},"pid":42},"cmd":"SET_ACTIVITY","nonce":"n"})");
    PresenceActivity none;
    EXPECT_EQ(activity_command(&none, 5, 1, "n"),
              R"({"args":{"activity":{"assets":{},"timestamps":{"start":5}},"pid":1},"cmd":"SET_ACTIVITY","nonce":"n"})");
    EXPECT_EQ(activity_command(nullptr, 5, 1, "n"), R"({"args":{"activity":null,"pid":1},"cmd":"SET_ACTIVITY","nonce":"n"})");
}

TEST_F(Presence, InitHandshakesOnceAndUpdatesSendTheActivity) {
    auto d = discord();
    ASSERT_TRUE(discord_rpc_init().ok());
    ASSERT_TRUE(d->wait_for_frames(1));
    EXPECT_EQ(d->frames()[0].opcode, 0u);
    EXPECT_EQ(d->frames()[0].body, handshake(DEFAULT_APP_ID));
    const uint64_t start = start_time();
    EXPECT_GT(start, 0u);

    // Already connected with that id: nothing is sent.
    ASSERT_TRUE(discord_rpc_init().ok());
    PresenceActivity a;
    a.details = "Browsing";
    a.button1_label = "Site";
    a.button1_url = "https://site";
    ASSERT_TRUE(discord_rpc_update(a).ok());
    ASSERT_TRUE(d->wait_for_frames(2));
    auto f = d->frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].opcode, 1u);
    EXPECT_EQ(f[1].connection, 1);
    EXPECT_EQ(f[1].body, activity_command(&a, start, ::getpid(), nonce_of(f[1].body)));
    EXPECT_EQ(d->connections(), 1);
}

TEST_F(Presence, SwitchingApplicationsClearsClosesAndHandshakesAgain) {
    auto d = discord();
    ASSERT_TRUE(discord_rpc_reconnect(std::nullopt).ok());
    ASSERT_TRUE(discord_rpc_reconnect(std::string()).ok());  // "" is the fallback too: already connected
    ASSERT_TRUE(discord_rpc_reconnect(std::string("123456789012345678")).ok());
    ASSERT_TRUE(d->wait_for_frames(4));
    auto f = d->frames();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].body, handshake(FALLBACK_APP_ID));
    EXPECT_EQ(f[1].connection, 1);
    EXPECT_EQ(f[1].body, activity_command(nullptr, 0, ::getpid(), nonce_of(f[1].body)));
    EXPECT_EQ(f[2].opcode, 2u);
    EXPECT_EQ(f[2].body, "{}");
    EXPECT_EQ(f[3].connection, 2);
    EXPECT_EQ(f[3].body, handshake("123456789012345678"));
    std::lock_guard lk(CURRENT_APP_ID.m);
    EXPECT_EQ(CURRENT_APP_ID.value, "123456789012345678");
}

TEST_F(Presence, AnUpdateAfterDiscordRestartedReconnectsOnceWithTheSameStartTime) {
    auto d = discord();
    ASSERT_TRUE(discord_rpc_init().ok());
    const uint64_t start = start_time();
    d->drop_connections();
    PresenceActivity a;
    a.state = "again";
    ASSERT_TRUE(discord_rpc_update(a).ok());
    ASSERT_TRUE(d->wait_for_frames(3));
    auto f = d->frames();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1].connection, 2);
    EXPECT_EQ(f[1].body, handshake(DEFAULT_APP_ID));  // no clearing before a reconnection
    EXPECT_EQ(f[2].body, activity_command(&a, start, ::getpid(), nonce_of(f[2].body)));
    EXPECT_EQ(start_time(), start);
}

TEST_F(Presence, IdleDetachedAndMissingDiscord) {
    // Idle: no traffic, no wait.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(discord_rpc_update({}).error(), "Discord RPC not initialized");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    // Nobody listening: three attempts, then the last attempt's error.
    EXPECT_EQ(discord_rpc_init().error(), "connect failed after 3 attempts: Couldn't connect to the Discord IPC socket");

    // Connected, then Discord goes away for good: detached, the id is kept.
    {
        auto d = discord("snap.discord/discord-ipc-3");  // found in a sub-folder too
        ASSERT_TRUE(discord_rpc_init().ok());
        ASSERT_TRUE(d->wait_for_frames(1));
    }
    EXPECT_EQ(discord_rpc_update({}).error(),
              "reconnect failed: connect failed after 3 attempts: Couldn't connect to the Discord IPC socket");
    {
        std::lock_guard lk(CURRENT_APP_ID.m);
        EXPECT_EQ(CURRENT_APP_ID.value, DEFAULT_APP_ID);
    }
    // Stop forgets everything.
    ASSERT_TRUE(discord_rpc_stop().ok());
    EXPECT_EQ(discord_rpc_update({}).error(), "Discord RPC not initialized");
    EXPECT_EQ(start_time(), 0u);
}

TEST_F(Presence, AFrozenOrHostileDiscordCannotHoldTheCaller) {
    // A handshake that is never answered, and a reply that claims 100 MiB:
    // each attempt gives up (time-out, length bound) instead of waiting or
    // allocating without end.
    for (uint32_t claimed : {0u, 100u << 20}) {
        SCOPED_TRACE(claimed);
        auto d = discord();
        d->answer_handshakes = claimed != 0;
        d->reply_length = claimed;
        auto t0 = std::chrono::steady_clock::now();
        auto st = discord_rpc_init();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), claimed ? "connect failed after 3 attempts: the Discord IPC frame is too long (104857600 bytes)"
                                      : "connect failed after 3 attempts: timed out reading from the Discord IPC socket");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
        EXPECT_EQ(d->connections(), 3);
    }
}

TEST_F(Presence, ASocketOfAnotherUserIsNotTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    // A listener of user "nobody" in the shared folder: never connected to.
    const auto path = dir / "discord-ipc-0";
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    // The child only makes system calls (no threads, no allocation): this
    // process has other threads, whose locks a forked child must not need.
    // A listener that never accepts is enough: the connection is made, and
    // it is the peer's user that must turn it away.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.string().size());
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
            ::_exit(3);
        char c = 1;
        (void)::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    // The child is ended and waited for however the test leaves.
    struct Child {
        pid_t pid;
        int fd;
        ~Child() {
            ::close(fd);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } guard{child, ready[0]};
    // Only the child holds the write end now: if it dies before it is ready,
    // the read sees the end of the pipe instead of waiting for ever.
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the listener of user nobody did not start within a minute";
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the listener of user nobody ended before it was ready";
    auto st = discord_rpc_init();
    EXPECT_EQ(st.error(), "connect failed after 3 attempts: Couldn't connect to the Discord IPC socket");
}
