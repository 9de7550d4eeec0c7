#pragma once
// File and buffer digests on OpenSSL (EVP, so the CPU's SHA instructions are
// used). Files are streamed in 64 KiB blocks; errors are the operating
// system's descriptions without a prefix.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sorvel {

// MD5 of the file's content in standard Base64 with padding (24 characters).
Result<std::string> md5_base64_file(const std::filesystem::path& file);
// SHA-1 of the file's content as 40 upper-case hexadecimal digits.
Result<std::string> sha1_file(const std::filesystem::path& file);

std::string md5_base64(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);  // upper case

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(const uint8_t* data, std::size_t size);

enum class DigestKind { md5, sha1, sha256 };

// A digest fed piece by piece (bodies as they arrive, files block by block).
class Hasher {
public:
    explicit Hasher(DigestKind kind);
    ~Hasher();
    Hasher(Hasher&& o) noexcept;
    Hasher& operator=(Hasher&&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far in lower-case hexadecimal; the
    // hasher then starts over.
    std::string hex();

private:
    struct Ctx;
    Ctx* ctx_;
    DigestKind kind_;
};

// Lower-case hexadecimal digests.
std::string hex_digest(std::string_view bytes, DigestKind kind);
// Of a file's content, read in 64 KiB blocks.
Result<std::string> hex_digest_file(const std::filesystem::path& file, DigestKind kind);

}  // namespace sorvel
