/*
 * Listens on a Unix stream socket and records every framed message its clients send, so tests can
 * check what was written to it. Each accepted connection gets a numbered thread that reads an
 * 8-byte little-endian header (opcode, body length) plus the body. Frames are stored under the
 * shared mutex and waiters are woken. An opcode 0 may get a canned READY reply, and opcode 2 ends
 * that connection. The query methods read the same mutex-guarded state, and the destructor stops
 * accepting, shuts every socket and joins all threads before closing descriptors.
 */
#include "kit/fake_discord.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sorvel::testkit {

struct FakeDiscord::Impl {
    FakeDiscord& owner;
    std::filesystem::path path;
    int listen_fd = -1;
    std::thread accept_thread;
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<IpcFrame> frames;
    // Kept in a std::list so the reference taken in accept_loop stays valid while later
    // connections are appended.
    struct Conn {
        int fd;
        int number;
        std::thread thread;
    };
    std::list<Conn> conns;
    int accepted = 0;
    bool stopping = false;

    explicit Impl(FakeDiscord& o) : owner(o) {}

    // Keeps receiving until n bytes arrive; end of stream or an error gives false.
    static bool read_exact(int fd, char* p, std::size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= std::size_t(got);
        }
        return true;
    }

    // A nonzero claimed length replaces the real body size in the header, so a reply can disagree
    // with its body. MSG_NOSIGNAL stops a vanished peer from raising SIGPIPE.
    static void write_frame(int fd, uint32_t op, const std::string& body, uint32_t claimed) {
        std::string f(8, '\0');
        const uint32_t len = claimed ? claimed : uint32_t(body.size());
        for (int i = 0; i < 4; ++i) f[i] = char((op >> (8 * i)) & 0xff), f[4 + i] = char((len >> (8 * i)) & 0xff);
        f += body;
        (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    }

    void serve(int fd, int number) {
        for (;;) {
            char head[8];
            if (!read_exact(fd, head, 8)) break;
            uint32_t op = 0, len = 0;
            for (int i = 0; i < 4; ++i) {
                op |= uint32_t(uint8_t(head[i])) << (8 * i);
                len |= uint32_t(uint8_t(head[4 + i])) << (8 * i);
            }
            std::string body(len, '\0');
            // Bodies over 1 MiB end the connection without being read.
            if (len > (1u << 20) || !read_exact(fd, body.data(), len)) break;
            {
                std::lock_guard lk(m);
                frames.push_back({number, op, body});
            }
            cv.notify_all();
            if (op == 0 && owner.answer_handshakes) {
                write_frame(fd, 1,
                            R"({"cmd":"DISPATCH","data":{"v":1,"user":{"id":"1","username":"tester"}},"evt":"READY","nonce":null})",
                            owner.reply_length);
            }
            if (op == 2) break;
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    // stopping is checked under the lock after every accept returns. The destructor's shutdown of
    // the listen socket makes accept fail, and the loop then exits. Threads are created under the
    // same lock, so the destructor's join list is complete.
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lk(m);
            if (stopping) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) continue;
            auto& c = conns.emplace_back(Conn{fd, ++accepted, {}});
            c.thread = std::thread([this, fd, n = c.number] { serve(fd, n); });
        }
    }
};

// Any stale socket file is removed before bind, and the path plus its terminator must fit
// sun_path.
FakeDiscord::FakeDiscord(std::filesystem::path socket_path) : impl_(std::make_unique<Impl>(*this)) {
    impl_->path = std::move(socket_path);
    std::filesystem::create_directories(impl_->path.parent_path());
    std::filesystem::remove(impl_->path);
    impl_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = impl_->path.string();
    if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 16) != 0)
        throw std::runtime_error("cannot listen on " + p + ": " + std::strerror(errno));
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeDiscord::~FakeDiscord() {
    {
        std::lock_guard lk(impl_->m);
        impl_->stopping = true;
        for (auto& c : impl_->conns) ::shutdown(c.fd, SHUT_RDWR);
    }
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    for (auto& c : impl_->conns) {
        if (c.thread.joinable()) c.thread.join();
        ::close(c.fd);
    }
    ::close(impl_->listen_fd);
    std::error_code ec;
    std::filesystem::remove(impl_->path, ec);
}

std::vector<IpcFrame> FakeDiscord::frames() const {
    std::lock_guard lk(impl_->m);
    return impl_->frames;
}

// Counts frames from all connections together; true once at least n have arrived.
bool FakeDiscord::wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->m);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->frames.size() >= n; });
}

// Counts every connection ever accepted, not just the ones still open.
int FakeDiscord::connections() const {
    std::lock_guard lk(impl_->m);
    return impl_->accepted;
}

// Only shuts the sockets, so clients see end of stream. The descriptors are closed and the threads
// joined by the destructor.
void FakeDiscord::drop_connections() {
    std::lock_guard lk(impl_->m);
    for (auto& c : impl_->conns) ::shutdown(c.fd, SHUT_RDWR);
}

}  // namespace sorvel::testkit
