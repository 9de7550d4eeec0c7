#include "downloader/lzma.hpp"

#include <lzma.h>

#include <algorithm>
#include <memory>

namespace sorvel {
namespace {

constexpr std::size_t kOutBlock = std::size_t{1} << 20;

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

struct StreamEnd {
    void operator()(lzma_stream* s) const { lzma_end(s); }
};

}  // namespace

bool is_lzma(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x5D && bytes[1] == 0x00;
}

bool is_lzma(std::span<const std::string_view> slices) {
    unsigned char first[2];
    std::size_t have = 0;
    for (auto s : slices) {
        for (std::size_t i = 0; i < s.size() && have < 2; ++i) first[have++] = static_cast<unsigned char>(s[i]);
        if (have == 2) break;
    }
    return have == 2 && first[0] == 0x5D && first[1] == 0x00;
}

LzmaOutcome decode_lzma(std::span<const std::string_view> input, uint64_t expected_length, const ByteSink& sink) {
    auto decode_error = [](const std::string& why) { return LzmaOutcome{true, "LZMA decompress error: " + why}; };

    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret r = lzma_alone_decoder(&strm, kLzmaMemLimit);
    if (r != LZMA_OK) return decode_error(describe(r));
    std::unique_ptr<lzma_stream, StreamEnd> guard(&strm);

    // Never more than one byte beyond the expected length is asked for.
    const std::size_t block =
        expected_length >= kOutBlock ? kOutBlock : static_cast<std::size_t>(expected_length + 1);
    std::unique_ptr<uint8_t[]> out(new uint8_t[block]);
    uint64_t total = 0;

    // One decoder call with an output window that never allows more than one
    // byte past the expected length. Returns true when the stream ended.
    auto step = [&](lzma_action action, LzmaOutcome& fault) -> bool {
        const uint64_t left = expected_length - total;
        strm.next_out = out.get();
        strm.avail_out = left >= block ? block : static_cast<std::size_t>(left + 1);
        const std::size_t window = strm.avail_out;
        lzma_ret rc = lzma_code(&strm, action);
        const std::size_t produced = window - strm.avail_out;
        if (total + produced > expected_length) {
            fault = decode_error("stream holds more than the expected " + std::to_string(expected_length) + " bytes");
            return true;
        }
        total += produced;
        if (produced > 0) {
            Status s = sink(std::string_view(reinterpret_cast<const char*>(out.get()), produced));
            if (!s.ok()) {
                fault = LzmaOutcome{false, s.error()};
                return true;
            }
        }
        if (rc == LZMA_STREAM_END) {
            if (total != expected_length)
                fault = decode_error("stream ended after " + std::to_string(total) + " of " +
                                     std::to_string(expected_length) + " bytes");
            return true;
        }
        if (rc != LZMA_OK) {
            fault = decode_error(describe(rc));
            return true;
        }
        return false;
    };

    LzmaOutcome outcome;
    for (auto slice : input) {
        strm.next_in = reinterpret_cast<const uint8_t*>(slice.data());
        strm.avail_in = slice.size();
        while (strm.avail_in > 0) {
            if (step(LZMA_RUN, outcome)) return outcome;  // bytes after the stream's end are ignored
        }
    }
    // All input given: let the decoder flush; it reports a buffer error when
    // it can make no more progress.
    for (;;) {
        if (step(LZMA_FINISH, outcome)) return outcome;
    }
}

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
