/*
 * Fills 16 bytes from getrandom and encodes each byte as two hex digits. A call interrupted by a
 * signal is retried, a short read continues where it stopped, and any other error is returned.
 */
#include "framework/token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace sorvel::fw {

Result<std::string> make_ipc_token() {
    unsigned char raw[16];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(std::string("cannot get random bytes: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        // The high nibble comes first: byte 0xa7 gives "a7".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace sorvel::fw
