#pragma once
// A Discord client of the tests' own: a Unix socket at the given path that
// takes handshakes and records every frame, byte for byte.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sorvel::testkit {

struct IpcFrame {
    int connection = 0;  // 1 for the first connection accepted, and so on
    uint32_t opcode = 0;
    std::string body;
};

class FakeDiscord {
public:
    explicit FakeDiscord(std::filesystem::path socket_path);
    ~FakeDiscord();
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;

    std::vector<IpcFrame> frames() const;
    // Waits until at least n frames have come; false after the time-out.
    bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    int connections() const;
    // Closes every open connection, as a Discord client that restarts.
    void drop_connections();

    // Behaviours.
    std::atomic<bool> answer_handshakes{true};  // false: read it, never answer
    std::atomic<uint32_t> reply_length{0};      // not 0: the reply claims this body length

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvel::testkit
