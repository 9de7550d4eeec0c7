/*
 * Connects to the local Discord client over a Unix stream socket and moves length-prefixed frames
 * over it. open() walks candidate paths built from ipc_base_folder(), and try_connect() keeps a
 * socket only when connect succeeds and the peer's user id matches. Outgoing frames go through
 * write_all() and incoming ones through read_exact(); both loop over partial transfers and turn
 * the time-outs set by set_timeouts() into errors. IpcSocket owns one descriptor in fd_, which is
 * -1 when nothing is open; release() hands it over and reset() closes it.
 */
#include "discord/ipc_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/charset.hpp"

namespace sorvel::discord {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

void set_timeouts(int fd) {
    timeval tv{};
    // kSocketTimeout is split into seconds and microseconds: 2000 ms gives 2 s and 0 µs, and 2500
    // ms would give 2 s and 500000 µs.
    tv.tv_sec = kSocketTimeout.count() / 1000;
    tv.tv_usec = (kSocketTimeout.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // also bounds connect()
}

// A socket in a folder others can write to could be anyone's: only a peer
// running as this user is taken for the Discord client.
bool peer_is_this_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

int try_connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the memcpy copies along with it.
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_timeouts(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peer_is_this_user(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Status write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        // MSG_NOSIGNAL makes a peer that has gone away return an error instead of raising SIGPIPE.
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN here means the SO_SNDTIMEO time-out expired.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Err("timed out writing to the Discord IPC socket");
            return Err(os_error(errno));
        }
        data += n;
        len -= std::size_t(n);
    }
    return {};
}

Status read_exact(int fd, char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::recv(fd, data, len, 0);
        // A zero-byte receive means the peer closed the connection before len bytes arrived.
        if (n == 0) return Err("the Discord IPC socket was closed");
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Err("timed out reading from the Discord IPC socket");
            return Err(os_error(errno));
        }
        data += n;
        len -= std::size_t(n);
    }
    return {};
}

void put_u32(char* p, uint32_t v) {
    // Little-endian: 0x01020304 is stored as the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t get_u32(const char* p) {
    uint32_t v = 0;
    // Each byte goes through unsigned char first, so a byte of 0x80 or more isn't sign-extended
    // into the higher bits.
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

}  // namespace

std::string ipc_base_folder() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const char* v = std::getenv(name);
        if (v && charset::is_valid_utf8(v)) return v;
    }
    return "";
}

Status IpcSocket::open() {
    reset();
    // The socket number is the outer loop, so discord-ipc-0 is tried in all four folders before
    // discord-ipc-1.
    for (int n = 0; n <= 9; ++n) {
        for (const char* sub : {"", "app/com.discordapp.Discord/", "snap.discord-canary/", "snap.discord/"}) {
            const std::string base = ipc_base_folder();
            std::string path = base;
            if (!path.empty() && path.back() != '/') path += '/';
            path += sub;
            path += "discord-ipc-" + std::to_string(n);
            int fd = try_connect(path);
            if (fd >= 0) {
                fd_ = fd;
                return {};
            }
        }
    }
    return Err("Couldn't connect to the Discord IPC socket");
}

Status IpcSocket::write_frame(uint32_t opcode, std::string_view body) {
    if (fd_ < 0) return Err("the Discord IPC socket is not open");
    std::string frame(8, '\0');
    put_u32(frame.data(), opcode);
    put_u32(frame.data() + 4, static_cast<uint32_t>(body.size()));
    frame.append(body);
    return write_all(fd_, frame.data(), frame.size());
}

Result<Frame> IpcSocket::read_frame() {
    if (fd_ < 0) return Err("the Discord IPC socket is not open");
    char head[8];
    if (auto st = read_exact(fd_, head, sizeof head); !st) return Err(st.error());
    Frame f;
    f.opcode = get_u32(head);
    const uint32_t len = get_u32(head + 4);
    // The length is checked before the resize, so a header cannot make the body buffer larger than
    // kMaxFrameLength.
    if (len > kMaxFrameLength) return Err("the Discord IPC frame is too long (" + std::to_string(len) + " bytes)");
    f.body.resize(len);
    if (auto st = read_exact(fd_, f.body.data(), len); !st) return Err(st.error());
    return f;
}

void IpcSocket::close() {
    if (fd_ < 0) return;
    (void)write_frame(kClose, "{}");
    ::shutdown(fd_, SHUT_RDWR);
    reset();
}

void IpcSocket::reset() {
    // release() sets fd_ to -1 before the descriptor is closed, so the object never keeps a closed
    // descriptor.
    if (fd_ >= 0) ::close(release());
}

int IpcSocket::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

}  // namespace sorvel::discord
