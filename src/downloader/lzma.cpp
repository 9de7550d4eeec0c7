/*
 * Decodes one classic .lzma stream, fed in pieces of any size, into a sink while holding the
 * output to an expected length. feed buffers the first 13 bytes until the header is whole, and
 * start() then cuts the header's dictionary size down to max(expected, 4096) before the liblzma
 * decoder ever sees it. The output block is either owned or the caller's, and is sized to at most
 * expected + 1 bytes. Every step() offers an output window of at most one byte past what is still
 * expected, so an overlong stream is caught before its extra byte reaches the sink. Once stop()
 * records an outcome, feed returns false and finish returns that stored outcome.
 */
#include "downloader/lzma.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstring>

namespace sorvel {
namespace {

// Size of the owned output block when the caller gives none: 1 MiB.
constexpr std::size_t kOutBlock = std::size_t{1} << 20;
constexpr std::size_t kHeaderSize = 13;  // properties, dictionary size (u32 LE), uncompressed size (u64 LE)
constexpr uint64_t kMinDictionary = 4096;

// Maps liblzma return codes to the error texts; any code not listed falls back to its number.
std::string describe(lzma_ret r) {
    switch (r) {
        case LZMA_MEM_ERROR: return "cannot allocate memory";
        case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
        case LZMA_FORMAT_ERROR: return "file format not recognized";
        case LZMA_OPTIONS_ERROR: return "unsupported compression options";
        case LZMA_DATA_ERROR: return "compressed data is corrupt";
        case LZMA_BUF_ERROR: return "unexpected end of input";
        case LZMA_PROG_ERROR: return "internal decoder error";
        default: return "decoder error " + std::to_string(static_cast<int>(r));
    }
}

// decode_failed is set here, so the error is put down to the stream and not to the sink.
LzmaOutcome decode_error(const std::string& why) { return LzmaOutcome{true, "LZMA decompress error: " + why}; }

}  // namespace

// Decoder state behind the pointer, so the header needs no liblzma types.
struct LzmaDecoder::State {
    uint64_t expected = 0;
    ByteSink sink;
    lzma_stream strm = LZMA_STREAM_INIT;
    bool started = false;  // the decoder exists (the header was complete)
    // Set once by stop(); after that no decoder call is made, and the stored outcome is final.
    bool stopped = false;
    LzmaOutcome outcome;
    // The header is held until all 13 bytes have arrived, because its dictionary field must be
    // rewritten before the decoder reads it.
    unsigned char header[kHeaderSize];
    std::size_t header_have = 0;
    std::unique_ptr<uint8_t[]> own;
    std::span<uint8_t> given;  // the caller's block, when there is one
    // Points into `own` or into the caller's block, whichever start() picked.
    uint8_t* out = nullptr;
    std::size_t block = 0;
    // Bytes already handed to the sink; step() keeps this at or below `expected`.
    uint64_t total = 0;

    // lzma_end runs only when lzma_alone_decoder succeeded.
    ~State() {
        if (started) lzma_end(&strm);
    }

    void stop(LzmaOutcome o) {
        stopped = true;
        outcome = std::move(o);
    }

    // A dictionary larger than the file is never used beyond the file's
    // size, so it is cut to that: a crafted header cannot claim memory.
    bool start() {
        uint32_t dict = 0;
        // Little-endian read of header bytes 1 to 4: 00 00 80 00 gives 0x00800000.
        for (int i = 0; i < 4; ++i) dict |= uint32_t{header[1 + i]} << (8 * i);
        // The 4096 floor keeps tiny files from getting a smaller dictionary. For example, expected
        // 10000 and a header claiming 8 MiB rewrites the field to 10000, while expected 100
        // rewrites it to 4096.
        const uint64_t need = std::max<uint64_t>(expected, kMinDictionary);
        if (dict > need) {
            // need fits in 32 bits here, because dict > need means need is below 2^32.
            const auto d = static_cast<uint32_t>(need);
            for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<unsigned char>(d >> (8 * i));
        }
        lzma_ret r = lzma_alone_decoder(&strm, kLzmaMemLimit);
        if (r != LZMA_OK) {
            stop(decode_error(describe(r)));
            return false;
        }
        started = true;
        // Never more than one byte beyond the expected length is asked for.
        const std::size_t most = given.empty() ? kOutBlock : given.size();
        // Example: with no given block and expected 100, most is 1 MiB and block is 101. With
        // expected 5 MiB, block is 1 MiB.
        block = expected >= most ? most : static_cast<std::size_t>(expected + 1);
        if (given.empty()) {
            own.reset(new uint8_t[block]);
            out = own.get();
        } else {
            out = given.data();
        }
        // The possibly rewritten header becomes the decoder's first input.
        return code(std::string_view(reinterpret_cast<const char*>(header), kHeaderSize), LZMA_RUN);
    }

    // One decoder call with an output window that never allows more than
    // one byte past the expected length. False when decoding stopped.
    bool step(lzma_action action) {
        const uint64_t left = expected - total;
        strm.next_out = out;
        // expected - total cannot underflow, because total never passes expected. With expected
        // 100 and total 100 the window is 1 byte, so any further output is the overflow caught
        // just below.
        strm.avail_out = left >= block ? block : static_cast<std::size_t>(left + 1);
        const std::size_t window = strm.avail_out;
        lzma_ret rc = lzma_code(&strm, action);
        const std::size_t produced = window - strm.avail_out;
        // This is checked before the sink call, so the sink never receives more than expected
        // bytes.
        if (total + produced > expected) {
            stop(decode_error("stream holds more than the expected " + std::to_string(expected) + " bytes"));
            return false;
        }
        total += produced;
        if (produced > 0) {
            Status s = sink(std::string_view(reinterpret_cast<const char*>(out), produced));
            if (!s.ok()) {
                stop(LzmaOutcome{false, s.error()});
                return false;
            }
        }
        // A stream that ends early fails; one that ends exactly at expected is the only success.
        if (rc == LZMA_STREAM_END) {
            if (total != expected)
                stop(decode_error("stream ended after " + std::to_string(total) + " of " + std::to_string(expected) +
                                  " bytes"));
            else
                stop(LzmaOutcome{});
            return false;
        }
        // Any other code, such as LZMA_BUF_ERROR during finish, ends decoding with its text.
        if (rc != LZMA_OK) {
            stop(decode_error(describe(rc)));
            return false;
        }
        return true;
    }

    bool code(std::string_view input, lzma_action action) {
        strm.next_in = reinterpret_cast<const uint8_t*>(input.data());
        strm.avail_in = input.size();
        // The loop runs until the decoder has taken all of this input, one bounded output window
        // per step.
        while (strm.avail_in > 0)
            if (!step(action)) return false;
        return true;
    }
};

LzmaDecoder::LzmaDecoder(uint64_t expected_length, ByteSink sink) : s_(std::make_unique<State>()) {
    s_->expected = expected_length;
    s_->sink = std::move(sink);
}

LzmaDecoder::LzmaDecoder(uint64_t expected_length, ByteSink sink, std::span<uint8_t> out_block)
    : LzmaDecoder(expected_length, std::move(sink)) {
    s_->given = out_block;
}

LzmaDecoder::~LzmaDecoder() = default;

// Example: pieces of 5 and 20 bytes. The first adds 5 header bytes and returns true. The second
// takes 8 more, starts the decoder and passes the remaining 12 to code().
bool LzmaDecoder::feed(std::string_view input) {
    State& s = *s_;
    if (s.stopped) return false;
    if (!s.started) {
        const std::size_t take = std::min(kHeaderSize - s.header_have, input.size());
        std::memcpy(s.header + s.header_have, input.data(), take);
        s.header_have += take;
        input.remove_prefix(take);
        if (s.header_have < kHeaderSize) return true;
        if (!s.start()) return false;
    }
    return s.code(input, LZMA_RUN);
}

LzmaOutcome LzmaDecoder::finish() {
    State& s = *s_;
    if (s.stopped) return s.outcome;
    // Fewer than 13 bytes ever arrived, so there is no decoder and the error reads as an
    // unexpected end of input.
    if (!s.started) return decode_error(describe(LZMA_BUF_ERROR));  // not even a whole header
    // Let the decoder flush; it reports a buffer error when it can make no
    // more progress.
    s.strm.next_in = nullptr;
    s.strm.avail_in = 0;
    // step() returns false only after stop(), so the loop ends with an outcome recorded: stream
    // end or a decoder error.
    while (s.step(LZMA_FINISH)) {
    }
    return s.outcome;
}

bool is_lzma(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x5D && bytes[1] == 0x00;
}

// Gathers the first two bytes across slices, skipping empty ones: "", "\x5D", "\x00..." passes.
bool is_lzma(std::span<const std::string_view> slices) {
    unsigned char first[2];
    std::size_t have = 0;
    for (auto s : slices) {
        for (std::size_t i = 0; i < s.size() && have < 2; ++i) first[have++] = static_cast<unsigned char>(s[i]);
        if (have == 2) break;
    }
    return have == 2 && first[0] == 0x5D && first[1] == 0x00;
}

// Stops feeding at the first false; finish() then returns the outcome that stopped it.
LzmaOutcome decode_lzma(std::span<const std::string_view> input, uint64_t expected_length, const ByteSink& sink) {
    LzmaDecoder d(expected_length, sink);
    for (auto slice : input)
        if (!d.feed(slice)) break;
    return d.finish();
}

// The sink appends and never fails, so any error here is a decode error.
Result<std::string> decompress_lzma(std::string_view input, uint64_t expected_length) {
    std::string out;
    std::string_view slices[1] = {input};
    LzmaOutcome o = decode_lzma(slices, expected_length, [&](std::string_view part) {
        out.append(part);
        return Status();
    });
    if (!o.ok()) return Err(o.error);
    return out;
}

}  // namespace sorvel
