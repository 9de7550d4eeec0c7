/*
 * Decodes 8-bit RGBA, non-interlaced PNG data into a flat pixel buffer, and separately wraps such
 * pixels in a GdkPixbuf. decode_image walks the chunks in order, checking each one's length, name
 * and CRC. It takes the size and format from the header and feeds each image-data chunk's body
 * into one Inflater sized from that header. Once the end chunk is seen, finish hands back the
 * inflated rows, each a filter byte followed by width times four bytes. unfilter then rebuilds the
 * pixels row by row, each row reading the one above it.
 */
#include "framework/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::fw {
namespace {

// The eight bytes every accepted input must start with; decode_image compares them before reading
// any chunk.
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Every accepted image has four one-byte channels, so a pixel is always four bytes and the
// filters' left neighbour lies four bytes back.
constexpr std::size_t kPixelBytes = 4;

// Reads a big-endian 32-bit value, the byte order of chunk lengths, header sizes and checksums;
// bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Builds a printable chunk name for messages: letters stay, and any other byte becomes \x and two
// lowercase hex digits, so the type bytes 'I','D',0x00,'T' read ID\x00T.
std::string chunk_name(const uint8_t* type) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        if (is_letter(type[i])) {
            name += char(type[i]);
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            name += "\\x";
            name += hex[type[i] >> 4];
            name += hex[type[i] & 15];
        }
    }
    return name;
}

// Estimates p = left + above - corner and returns the neighbour closest to it, preferring a, then
// b, on ties; a=10, b=20, c=15 gives p=15 and distances 5, 5, 0, so c is returned.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = int(a) + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Undoes the row filters of `filtered` (each row a filter byte and its
// pixels) into `out`.
Status unfilter(const std::vector<uint8_t>& filtered, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    // The inflated input has one leading filter byte a row, so its stride is row+1: width 3 gives
    // row 12 and stride 13.
    const std::size_t row = std::size_t(width) * kPixelBytes;
    // Needs filtered to hold height*(row+1) bytes, which Inflater::finish only returns when it has
    // filled exactly that many.
    out.assign(row * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = filtered.data() + std::size_t(y) * (row + 1);
        const uint8_t filter = in[0];
        ++in;
        uint8_t* cur = out.data() + std::size_t(y) * row;
        // The first row has no row above, so every filter reads its above and corner bytes as 0,
        // just as it reads left bytes as 0 in a row's first pixel.
        const uint8_t* up = y ? cur - row : nullptr;
        switch (filter) {
            case 0: std::memcpy(cur, in, row); break;
            case 1:
                // Adds the already rebuilt byte four places back in cur; the uint8_t cast makes
                // every sum wrap modulo 256.
                for (std::size_t i = 0; i < row; ++i) cur[i] = uint8_t(in[i] + (i >= kPixelBytes ? cur[i - kPixelBytes] : 0));
                break;
            case 2:
                for (std::size_t i = 0; i < row; ++i) cur[i] = uint8_t(in[i] + (up ? up[i] : 0));
                break;
            case 3:
                for (std::size_t i = 0; i < row; ++i) {
                    const unsigned left = i >= kPixelBytes ? cur[i - kPixelBytes] : 0;
                    // The sum is taken as unsigned so it does not wrap before the halving: left
                    // 200 and above 100 give 300>>1 = 150.
                    cur[i] = uint8_t(in[i] + ((left + (up ? up[i] : 0)) >> 1));
                }
                break;
            case 4:
                for (std::size_t i = 0; i < row; ++i) {
                    const uint8_t left = i >= kPixelBytes ? cur[i - kPixelBytes] : 0;
                    const uint8_t above = up ? up[i] : 0;
                    const uint8_t corner = up && i >= kPixelBytes ? up[i - kPixelBytes] : 0;
                    // Adds the Paeth prediction from the left, above and upper-left bytes.
                    cur[i] = uint8_t(in[i] + paeth(left, above, corner));
                }
                break;
            default:
                // Filter types above 4 end decoding with an error naming the row.
                return Err("PNG row " + std::to_string(y) + " has the unknown filter type " + std::to_string(filter));
        }
    }
    return {};
}

// The zlib stream of the IDAT chunks, inflated into a buffer of exactly the
// size the header gives.
class Inflater {
public:
    // zlib writes straight into out_, which is sized once to the exact inflated length. ok_
    // records whether inflateInit succeeded, so the destructor ends only a stream that was
    // started.
    explicit Inflater(std::size_t size) : out_(size) {
        zs_.next_out = out_.data();
        zs_.avail_out = uInt(size);
        ok_ = inflateInit(&zs_) == Z_OK;
    }
    ~Inflater() {
        if (ok_) inflateEnd(&zs_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Runs inflate until this chunk's body is used up. Empty bodies are accepted even after the
    // end. Any data after the stream's end is an error, whether it comes in this chunk or in a
    // later one.
    Status feed(const uint8_t* data, std::size_t size) {
        if (!ok_) return Err("cannot start the PNG image data's decompression");
        if (size == 0) return {};
        if (ended_) return Err("PNG image data goes on after its end");
        zs_.next_in = const_cast<Bytef*>(data);
        zs_.avail_in = uInt(size);
        while (zs_.avail_in > 0) {
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                if (zs_.avail_in > 0) return Err("PNG image data goes on after its end");
                break;
            }
            if (rc == Z_OK) continue;  // some progress: go on
            // With the output full, Z_BUF_ERROR means inflate still has bytes to write, so the
            // stream decodes to more than height*(row+1).
            if (rc == Z_BUF_ERROR && zs_.avail_out == 0) return Err("PNG image data is longer than the image");
            return Err(std::string("PNG image data is corrupt: ") +
                       (zs_.msg ? std::string(zs_.msg) : "inflate error " + std::to_string(rc)));
        }
        return {};
    }

    // Succeeds only when the zlib stream reached its end and filled the buffer exactly; a stream
    // that ends early leaves avail_out above zero.
    Result<std::vector<uint8_t>> finish() {
        if (!ended_ || zs_.avail_out != 0) return Err("PNG image data is cut short");
        return std::move(out_);
    }

private:
    std::vector<uint8_t> out_;
    z_stream zs_{};
    bool ok_ = false;
    bool ended_ = false;
};

}  // namespace

Result<DecodedImage> decode_image(std::span<const uint8_t> data) {
    if (data.size() < sizeof kSignature || std::memcmp(data.data(), kSignature, sizeof kSignature) != 0)
        return Err("not a PNG image");
    std::size_t at = sizeof kSignature;
    DecodedImage image;
    // The Inflater can be built only once the header gives the size; the header-first rule
    // guarantees it exists whenever an IDAT chunk is fed.
    std::optional<Inflater> inflater;
    // data_done turns true at the first other chunk after image data, so the IDAT chunks must be
    // consecutive.
    bool seen_header = false, seen_data = false, data_done = false, seen_end = false;
    while (!seen_end) {
        // Every chunk needs at least 12 bytes for length, type and CRC. at only advances by sizes
        // already checked to fit, so this subtraction never wraps.
        if (data.size() - at < 12) return Err("PNG data is cut short");
        const uint8_t* chunk = data.data() + at;
        const uint32_t length = be32(chunk);
        const uint8_t* type = chunk + 4;
        const uint8_t* body = chunk + 8;
        // The body and its four CRC bytes must fit in what remains after the 12 counted bytes;
        // lengths above 0x7fffffff are refused outright.
        if (length > 0x7fffffffu || length > data.size() - at - 12) return Err("PNG data is cut short");
        for (int i = 0; i < 4; ++i)
            if (!is_letter(type[i])) return Err("PNG data holds a chunk with the invalid name " + chunk_name(type));
        const std::string name = chunk_name(type);
        // The CRC covers the type bytes and the body, which lie together from type onward; it is
        // compared with the big-endian word right after the body.
        const uint32_t crc = uint32_t(crc32(crc32(0L, Z_NULL, 0), type, uInt(length + 4)));
        if (crc != be32(body + length)) return Err("PNG chunk " + name + " fails its checksum");
        at += 12 + std::size_t(length);

        if (!seen_header && name != "IHDR") return Err("PNG data does not begin with its header");
        // Runs before the branches, so an IDAT that follows any other chunk after image data hits
        // the split check.
        if (name != "IDAT" && seen_data) data_done = true;
        if (name == "IHDR") {
            if (seen_header) return Err("PNG data has a second header");
            if (length != 13) return Err("PNG header has the wrong length");
            seen_header = true;
            image.width = be32(body);
            image.height = be32(body + 4);
            const unsigned depth = body[8], colour = body[9], compression = body[10], filter = body[11],
                           interlace = body[12];
            if (image.width == 0 || image.height == 0) return Err("PNG image is empty");
            if (image.width > kMaxDecodedSide || image.height > kMaxDecodedSide)
                return Err("PNG image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                           " pixels is larger than " + std::to_string(kMaxDecodedSide) + " x " +
                           std::to_string(kMaxDecodedSide));
            if (colour != 6 || depth != 8)
                return Err("unsupported PNG: colour type " + std::to_string(colour) + " at " + std::to_string(depth) +
                           " bits (only 8-bit RGBA is read)");
            if (compression != 0 || filter != 0) return Err("unsupported PNG: unknown compression or filter method");
            if (interlace != 0) return Err("unsupported PNG: interlaced");
            // Each inflated row is one filter byte plus width*4 bytes: a 2x2 image needs 2*(8+1) =
            // 18 bytes. With both sides capped at 4096, the size is at most 4096*16385.
            inflater.emplace(std::size_t(image.height) * (std::size_t(image.width) * kPixelBytes + 1));
        } else if (name == "IDAT") {
            if (data_done) return Err("PNG image data is split by other chunks");
            seen_data = true;
            if (auto st = inflater->feed(body, length); !st) return Err(st.error());
        } else if (name == "IEND") {
            seen_end = true;
        } else if (name == "PLTE") {
            // a suggested palette for RGBA; not needed
        } else if (type[0] >= 'A' && type[0] <= 'Z') {
            // A chunk whose name starts with an uppercase letter and is not handled above stops
            // decoding; names starting in lowercase fall through and are skipped.
            return Err("unsupported PNG: chunk " + name);
        }
        // other ancillary chunks (text, gamma, colour profile...) are skipped
    }
    // A stream with a header and an end but no IDAT chunk has no pixels to give.
    if (!seen_data) return Err("PNG has no image data");
    auto filtered = inflater->finish();
    if (!filtered) return Err(filtered.error());
    if (auto st = unfilter(*filtered, image.width, image.height, image.rgba); !st) return Err(st.error());
    return image;
}

// g_bytes_new copies the pixels, and the pixbuf keeps its own reference to those bytes, so
// dropping ours right away leaves the data alive for the pixbuf. The rowstride is width*4 with no
// padding, the layout of DecodedImage. The 16384 cap keeps width*4 within int.
Result<GdkPixbuf*> pixbuf_from_rgba(const uint8_t* rgba, uint32_t width, uint32_t height) {
    if (!rgba || width == 0 || height == 0) return Err("empty icon");
    if (width > 16384 || height > 16384) return Err("icon too large");
    const gsize size = gsize(width) * height * 4;
    GBytes* bytes = g_bytes_new(rgba, size);
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(width), int(height),
                                              int(width * 4));
    g_bytes_unref(bytes);
    if (!pb) return Err("cannot make an icon of that size");
    return pb;
}

}  // namespace sorvel::fw
