#pragma once
// Stored game files in the classic .lzma ("alone") container.
//
// Decoding is bounded by the size the index gives for the file: the size in
// the stream's header never drives an allocation, a stream that would
// produce more or fewer bytes than expected is an error, and the dictionary
// never takes more memory than the file's own size (a dictionary larger than
// everything a stream produces is never read beyond that).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sorvel {

// Memory the decoder may use for one stream, dictionary included: enough for
// the largest dictionary of the standard presets (64 MiB).
inline constexpr uint64_t kLzmaMemLimit = (uint64_t{64} << 20) + (uint64_t{1} << 20);

// The LZMA test: at least two bytes, the first 0x5D and the second 0x00.
bool is_lzma(std::string_view bytes);
bool is_lzma(std::span<const std::string_view> slices);  // over consecutive slices

// Receives decoded bytes in order; an error stops the decoding.
using ByteSink = std::function<Status(std::string_view)>;

struct LzmaOutcome {
    bool decode_failed = false;  // the stream was at fault (vs the sink)
    std::string error;           // empty on success
    bool ok() const { return error.empty(); }
};

// One stream fed in pieces of any size. Decoder faults read
// "LZMA decompress error: <why>"; a sink fault is passed on unchanged.
class LzmaDecoder {
public:
    LzmaDecoder(uint64_t expected_length, ByteSink sink);
    // Decodes through `out_block` (not owned) instead of a block of its own.
    LzmaDecoder(uint64_t expected_length, ByteSink sink, std::span<uint8_t> out_block);
    ~LzmaDecoder();
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    // False once decoding has stopped (the stream ended or failed); input
    // after the stream's end is ignored.
    bool feed(std::string_view input);
    // All input given: the outcome.
    LzmaOutcome finish();

    struct State;

private:
    std::unique_ptr<State> s_;
};

// Decodes the stream spread over `input` (consecutive slices).
LzmaOutcome decode_lzma(std::span<const std::string_view> input, uint64_t expected_length, const ByteSink& sink);

// Whole-buffer form: exactly expected_length decoded bytes, or
// "LZMA decompress error: <why>".
Result<std::string> decompress_lzma(std::string_view input, uint64_t expected_length);

}  // namespace sorvel
