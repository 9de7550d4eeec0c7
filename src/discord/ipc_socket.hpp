#pragma once
// The local Discord IPC socket: look-up, connect, frames and close.
// Frames are a 32-bit little-endian opcode and length, then a JSON body.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sorvel::discord {

enum Opcode : uint32_t { kHandshake = 0, kFrame = 1, kClose = 2 };

// Reads and writes on the socket give up after this long, so a Discord
// client that stops reading or answering cannot hold a caller for ever.
inline constexpr std::chrono::milliseconds kSocketTimeout{2000};
// A reply longer than this is refused before it is read.
inline constexpr uint32_t kMaxFrameLength = 64 * 1024;

struct Frame {
    uint32_t opcode = 0;
    std::string body;
};

class IpcSocket {
public:
    IpcSocket() = default;
    ~IpcSocket() { reset(); }
    IpcSocket(IpcSocket&& o) noexcept : fd_(o.release()) {}
    IpcSocket& operator=(IpcSocket&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    IpcSocket(const IpcSocket&) = delete;
    IpcSocket& operator=(const IpcSocket&) = delete;

    // Tries "discord-ipc-0" to "discord-ipc-9", each in the base folder and
    // its flatpak and snap sub-folders; keeps the first socket that accepts
    // and whose peer runs as this user. The error, when none does:
    // "Couldn't connect to the Discord IPC socket".
    Status open();
    bool is_open() const { return fd_ >= 0; }

    // Header first, then the body. The error is the system's text.
    Status write_frame(uint32_t opcode, std::string_view body);
    // Exactly one frame: 8 bytes of header, then `length` bytes.
    Result<Frame> read_frame();
    // Close frame, then shutdown in both directions; errors ignored.
    void close();

    void reset();
    int release();

private:
    int fd_ = -1;
};

// The folder searched: the first of XDG_RUNTIME_DIR, TMPDIR, TMP and TEMP
// that is set and valid UTF-8 (read afresh on every call); "" for none.
std::string ipc_base_folder();

}  // namespace sorvel::discord
