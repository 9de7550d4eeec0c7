/*
 * Computes MD5, SHA-1 and SHA-256 digests of files and byte buffers through OpenSSL's EVP
 * interface, and formats them as hexadecimal or Base64. Files go through digest_file, which
 * streams them block by block. Buffers go through the one-shot digest_bytes. Hasher keeps one EVP
 * context alive between update calls and starts it over after each hex. Algorithm objects come
 * from md, which fetches each one once per process.
 */
#include "common/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace sorvel {
namespace {

constexpr std::size_t kBlock = 65536;

std::string os_error(int err) { return std::system_category().message(err); }

// Any name other than "MD5" or "SHA256" gets SHA-1. Each static local is fetched once, on first
// use. A fetch that failed stays null, and digest_file then reports "digest unavailable".
const EVP_MD* md(const char* name) {
    // Fetched once per algorithm; the provider's implementation is reused.
    if (std::string_view(name) == "MD5") {
        static EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return m;
    }
    if (std::string_view(name) == "SHA256") {
        static EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return m;
    }
    static EVP_MD* s = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return s;
}

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// Closes the descriptor when digest_file returns, on every path including errors.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Digest of a file's content; out receives the raw digest.
Result<unsigned> digest_file(const std::filesystem::path& file, const EVP_MD* type, unsigned char* out) {
    Fd f;
    // open is retried when a signal interrupts it. Any other failure returns the system's text.
    do {
        f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (f.fd < 0 && errno == EINTR);
    if (f.fd < 0) return Err(os_error(errno));
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Ctx ctx(EVP_MD_CTX_new());
    if (!ctx || !type || EVP_DigestInit_ex2(ctx.get(), type, nullptr) != 1) return Err("digest unavailable");
    unsigned char buf[kBlock];
    for (;;) {
        // An interrupted read is retried, and a zero-byte read ends the loop. The returned count
        // is the digest length, e.g. 16 for MD5 or 20 for SHA-1.
        ssize_t n = ::read(f.fd, buf, kBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(os_error(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
    }
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return len;
}

unsigned digest_bytes(std::string_view bytes, const EVP_MD* type, unsigned char* out) {
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, type, nullptr);
    return len;
}

// Two digits per byte, high nibble first: the byte 0x3F becomes "3F".
std::string upper_hex(const unsigned char* d, unsigned n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s(n * 2, '0');
    for (unsigned i = 0; i < n; ++i) {
        s[2 * i] = digits[d[i] >> 4];
        s[2 * i + 1] = digits[d[i] & 15];
    }
    return s;
}

const EVP_MD* md_of(DigestKind kind) {
    switch (kind) {
        case DigestKind::md5: return md("MD5");
        case DigestKind::sha1: return md("SHA1");
        default: return md("SHA256");
    }
}

std::string lower_hex(const unsigned char* d, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (unsigned i = 0; i < n; ++i) {
        s[2 * i] = digits[d[i] >> 4];
        s[2 * i + 1] = digits[d[i] & 15];
    }
    return s;
}

}  // namespace

struct Hasher::Ctx {
    EVP_MD_CTX* c = nullptr;
};

// If the context cannot be allocated, c stays null; update then does nothing and hex returns an
// empty string.
Hasher::Hasher(DigestKind kind) : ctx_(new Ctx), kind_(kind) {
    ctx_->c = EVP_MD_CTX_new();
    if (ctx_->c) EVP_DigestInit_ex2(ctx_->c, md_of(kind), nullptr);
}

Hasher::~Hasher() {
    if (ctx_) EVP_MD_CTX_free(ctx_->c);
    delete ctx_;
}

// The moved-from hasher keeps a null ctx_, so its update does nothing, its hex returns "" and its
// destructor frees nothing.
Hasher::Hasher(Hasher&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), kind_(o.kind_) {}

void Hasher::update(std::string_view bytes) {
    if (ctx_ && ctx_->c) EVP_DigestUpdate(ctx_->c, bytes.data(), bytes.size());
}

std::string Hasher::hex() {
    if (!ctx_ || !ctx_->c) return "";
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_->c, d, &len);
    // Finalising ends the context, so it is set up again for the same kind and the next update
    // begins a new digest.
    EVP_DigestInit_ex2(ctx_->c, md_of(kind_), nullptr);
    return lower_hex(d, len);
}

std::string hex_digest(std::string_view bytes, DigestKind kind) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = digest_bytes(bytes, md_of(kind), d);
    return lower_hex(d, n);
}

Result<std::string> hex_digest_file(const std::filesystem::path& file, DigestKind kind) {
    unsigned char d[EVP_MAX_MD_SIZE];
    auto n = digest_file(file, md_of(kind), d);
    if (!n.ok()) return Err(n.error());
    return lower_hex(d, *n);
}

std::string base64_encode(const uint8_t* data, std::size_t size) {
    // Four characters per started group of three bytes: a 16-byte MD5 digest gives 4 * 6 = 24
    // characters, the last two being "=".
    std::string out(4 * ((size + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

Result<std::string> md5_base64_file(const std::filesystem::path& file) {
    unsigned char d[EVP_MAX_MD_SIZE];
    auto n = digest_file(file, md("MD5"), d);
    if (!n.ok()) return Err(n.error());
    return base64_encode(d, *n);
}

Result<std::string> sha1_file(const std::filesystem::path& file) {
    unsigned char d[EVP_MAX_MD_SIZE];
    auto n = digest_file(file, md("SHA1"), d);
    if (!n.ok()) return Err(n.error());
    return upper_hex(d, *n);
}

std::string md5_base64(std::string_view bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = digest_bytes(bytes, md("MD5"), d);
    return base64_encode(d, n);
}

std::string sha1_hex(std::string_view bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = digest_bytes(bytes, md("SHA1"), d);
    return upper_hex(d, n);
}

}  // namespace sorvel
