// Decoding window icons.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-object.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "framework/image.hpp"

// The first and one-past-last bytes of the embedded icon; their difference is its length.
extern "C" const unsigned char sorvel_window_icon_png[];
extern "C" const unsigned char sorvel_window_icon_png_end[];

namespace sorvel::fw {
namespace {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> embedded_icon() {
    return {sorvel_window_icon_png, std::size_t(sorvel_window_icon_png_end - sorvel_window_icon_png)};
}

std::span<const uint8_t> view(const Bytes& b) { return {b.data(), b.size()}; }

// Appends v most significant byte first, as PNG stores numbers: 0x0102 gives 00 00 01 02.
void put32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Writes one PNG chunk: body length, type, body, then a CRC-32 over type and body only, not over
// the length.
void chunk(Bytes& out, const std::string& type, const Bytes& body) {
    put32(out, uint32_t(body.size()));
    Bytes typed(type.begin(), type.end());
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put32(out, uint32_t(crc32(crc32(0L, Z_NULL, 0), typed.data(), uInt(typed.size()))));
}

// compressBound gives the worst-case size; compress2 at level 9 lowers `size` to the bytes really
// written, and the buffer is cut to that.
Bytes zlib(const Bytes& raw) {
    uLongf size = compressBound(uLong(raw.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), uLong(raw.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// Pixels that change in every channel along both axes, so that each filter
// has something to predict.
Bytes test_pixels(uint32_t w, uint32_t h) {
    Bytes px;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < 4; ++c) px.push_back(uint8_t(x * 37 + y * 91 + c * 53 + (x * y) % 7));
    return px;
}

// The Paeth predictor: it picks whichever of left, up and corner is nearest to left+up-corner,
// breaking ties in that order. For a=10, b=20, c=15: p=15, pa=5, pb=5, pc=0, so it picks c.
uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The rows of `px`, each behind its filter byte, row y filtered with filter(y).
Bytes filtered_rows(const Bytes& px, uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t)>& filter) {
    // Left of the first pixel and above the first row count as 0. The stored byte is the pixel
    // minus the prediction, wrapping modulo 256, and "average" rounds down.
    const std::size_t row = std::size_t(w) * 4;
    Bytes out;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t f = filter(y);
        out.push_back(f);
        for (std::size_t i = 0; i < row; ++i) {
            const int cur = px[y * row + i];
            const int left = i >= 4 ? px[y * row + i - 4] : 0;
            const int up = y ? px[(y - 1) * row + i] : 0;
            const int corner = y && i >= 4 ? px[(y - 1) * row + i - 4] : 0;
            int pred = 0;
            if (f == 1) pred = left;
            if (f == 2) pred = up;
            if (f == 3) pred = (left + up) / 2;
            if (f == 4) pred = paeth(left, up, corner);
            out.push_back(uint8_t(cur - pred));
        }
    }
    return out;
}

// The 13-byte IHDR body: width, height, bit depth, colour type (6 is RGBA), compression and filter
// method 0, then the interlace flag.
Bytes header(uint32_t w, uint32_t h, uint8_t depth = 8, uint8_t colour = 6, uint8_t interlace = 0) {
    Bytes b;
    put32(b, w);
    put32(b, h);
    b.insert(b.end(), {depth, colour, 0, 0, interlace});
    return b;
}

// An assembled file. `before_data` goes straight after IHDR. `between_data` is written only
// between the first and second IDAT, so it vanishes when there is a single IDAT. `end` false
// leaves out IEND.
struct Png {
    Bytes ihdr;
    std::vector<Bytes> idat;  // one chunk each
    std::vector<std::pair<std::string, Bytes>> before_data, between_data;
    bool end = true;

    Bytes bytes() const {
        // The fixed 8-byte PNG signature.
        Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        chunk(out, "IHDR", ihdr);
        for (auto& [type, body] : before_data) chunk(out, type, body);
        for (std::size_t i = 0; i < idat.size(); ++i) {
            if (i == 1)
                for (auto& [type, body] : between_data) chunk(out, type, body);
            chunk(out, "IDAT", idat[i]);
        }
        if (end) chunk(out, "IEND", {});
        return out;
    }
};

// An 8-bit RGBA PNG of `px`, its compressed data cut into IDAT chunks of at
// most `piece` bytes.
Png rgba_png(const Bytes& px, uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t)>& filter,
             std::size_t piece = 1 << 20) {
    Png png;
    png.ihdr = header(w, h);
    const Bytes z = zlib(filtered_rows(px, w, h, filter));
    // With a `piece` of 1 every compressed byte gets its own IDAT chunk.
    for (std::size_t at = 0; at < z.size(); at += piece)
        png.idat.emplace_back(z.begin() + long(at), z.begin() + long(std::min(z.size(), at + piece)));
    return png;
}

// gdk-pixbuf's reading of the same bytes, as the reference.
Bytes pixbuf_reading(std::span<const uint8_t> data, uint32_t& w, uint32_t& h) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, data.data(), data.size(), nullptr));
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    Bytes out;
    if (pb && gdk_pixbuf_get_n_channels(pb) == 4) {
        w = uint32_t(gdk_pixbuf_get_width(pb));
        h = uint32_t(gdk_pixbuf_get_height(pb));
        const int stride = gdk_pixbuf_get_rowstride(pb);
        const guchar* px = gdk_pixbuf_read_pixels(pb);
        // Row y begins at y*stride in gdk-pixbuf's buffer.
        for (uint32_t y = 0; y < h; ++y) out.insert(out.end(), px + std::size_t(y) * stride, px + std::size_t(y) * stride + w * 4);
    }
    g_object_unref(loader);
    return out;
}

TEST(Image, EmbeddedWindowIconDecodesAsGdkPixbufReadsIt) {
    auto img = decode_image(embedded_icon());
    ASSERT_TRUE(img.ok()) << img.error();
    EXPECT_EQ(img->width, 512u);
    EXPECT_EQ(img->height, 512u);
    ASSERT_EQ(img->rgba.size(), 512u * 512u * 4u);
    uint32_t w = 0, h = 0;
    const Bytes reference = pixbuf_reading(embedded_icon(), w, h);
    EXPECT_EQ(w, 512u);
    EXPECT_EQ(h, 512u);
    EXPECT_TRUE(img->rgba == reference) << "the pixels differ from gdk-pixbuf's";
}

// Each case builds a PNG from known pixels, decodes it, and compares the result both with those
// pixels and with gdk-pixbuf's reading.
TEST(Image, EveryRowFilterAndChunkingDecodesToThePixels) {
    struct Case {
        const char* what;
        uint32_t w, h;
        std::function<uint8_t(uint32_t)> filter;
        std::size_t piece;
    };
    const std::vector<Case> cases = {
        {"no filter", 9, 6, [](uint32_t) { return uint8_t(0); }, 1 << 20},
        {"sub", 9, 6, [](uint32_t) { return uint8_t(1); }, 1 << 20},
        {"up", 9, 6, [](uint32_t) { return uint8_t(2); }, 1 << 20},
        {"average", 9, 6, [](uint32_t) { return uint8_t(3); }, 1 << 20},
        {"paeth", 9, 6, [](uint32_t) { return uint8_t(4); }, 1 << 20},
        {"each filter in turn, one-byte chunks", 13, 11, [](uint32_t y) { return uint8_t(y % 5); }, 1},
        {"one pixel", 1, 1, [](uint32_t) { return uint8_t(4); }, 1 << 20},
        {"one column", 1, 17, [](uint32_t y) { return uint8_t((y * 3) % 5); }, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes px = test_pixels(c.w, c.h);
        const Bytes png = rgba_png(px, c.w, c.h, c.filter, c.piece).bytes();
        auto img = decode_image(view(png));
        ASSERT_TRUE(img.ok()) << img.error();
        EXPECT_EQ(img->width, c.w);
        EXPECT_EQ(img->height, c.h);
        EXPECT_TRUE(img->rgba == px);
        uint32_t w = 0, h = 0;
        // Checks the test's encoder rather than the decoder: if gdk-pixbuf disagrees, the fault is
        // in the test's own encoding.
        EXPECT_TRUE(pixbuf_reading(view(png), w, h) == px) << "the test's own encoding is off";
    }
}

// Every broken file is the good one with one change, so each expected error is caused by that
// change alone.
TEST(Image, AnyOtherOrBrokenDataIsRefusedWithWhatItIs) {
    const uint32_t w = 6, h = 4;
    const Bytes px = test_pixels(w, h);
    const auto each = [](uint32_t y) { return uint8_t(y % 5); };
    const Png good = rgba_png(px, w, h, each);
    ASSERT_TRUE(decode_image(view(good.bytes())).ok());

    struct Case {
        const char* what;
        Bytes data;
        std::string error;
    };
    std::vector<Case> cases;
    // Works on a copy of `good`, which stays whole for the later cases.
    const auto with = [&](const char* what, const std::function<void(Png&)>& change, std::string error) {
        Png p = good;
        change(p);
        cases.push_back({what, p.bytes(), std::move(error)});
    };
    cases.push_back({"nothing", {}, "not a PNG image"});
    cases.push_back({"another format", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, "not a PNG image"});
    with("RGB", [&](Png& p) { p.ihdr = header(w, h, 8, 2); }, "unsupported PNG: colour type 2 at 8 bits (only 8-bit RGBA is read)");
    with("palette", [&](Png& p) { p.ihdr = header(w, h, 8, 3); }, "unsupported PNG: colour type 3 at 8 bits (only 8-bit RGBA is read)");
    with("grey with alpha", [&](Png& p) { p.ihdr = header(w, h, 8, 4); }, "unsupported PNG: colour type 4 at 8 bits (only 8-bit RGBA is read)");
    with("16-bit RGBA", [&](Png& p) { p.ihdr = header(w, h, 16, 6); }, "unsupported PNG: colour type 6 at 16 bits (only 8-bit RGBA is read)");
    with("interlaced", [&](Png& p) { p.ihdr = header(w, h, 8, 6, 1); }, "unsupported PNG: interlaced");
    with("no width", [&](Png& p) { p.ihdr = header(0, h); }, "PNG image is empty");
    // 4097 is one pixel past the 4096 limit.
    with("too wide", [&](Png& p) { p.ihdr = header(4097, 1); }, "PNG image of 4097 x 1 pixels is larger than 4096 x 4096");
    // 1u << 31 is 2147483648, the highest bit of a 32-bit height.
    with("too tall", [&](Png& p) { p.ihdr = header(1, 1u << 31); },
         "PNG image of 1 x 2147483648 pixels is larger than 4096 x 4096");
    with("short header", [&](Png& p) { p.ihdr.pop_back(); }, "PNG header has the wrong length");
    with("no image data", [&](Png& p) { p.idat.clear(); }, "PNG has no image data");
    with("no end", [&](Png& p) { p.end = false; }, "PNG data is cut short");
    // Zeros one byte short of, or one byte past, the filtered size for 6 x 4; they read as rows of
    // filter 0.
    with("data cut short", [&](Png& p) { p.idat = {zlib(Bytes(filtered_rows(px, w, h, each).size() - 1, 0))}; },
         "PNG image data is cut short");
    with("data longer than the image", [&](Png& p) { p.idat = {zlib(Bytes(filtered_rows(px, w, h, each).size() + 1, 0))}; },
         "PNG image data is longer than the image");
    // The extra byte lands after the end of the zlib stream in the last IDAT.
    with("bytes after the data's end", [&](Png& p) { p.idat.back().push_back(0); }, "PNG image data goes on after its end");
    // No fixed text: only the "PNG image data is corrupt: " prefix is checked below.
    with("data not zlib", [&](Png& p) { p.idat = {Bytes(40, 0xff)}; }, "");
    with("unknown row filter", [&](Png& p) { p.idat = {zlib(filtered_rows(px, w, h, [](uint32_t y) { return uint8_t(y == 2 ? 5 : 0); }))}; },
         "PNG row 2 has the unknown filter type 5");
    with("data split by another chunk",
         [&](Png& p) {
             // Pieces of 8 bytes give several IDATs, so the tEXt chunk is written after the first
             // of them.
             p = rgba_png(px, w, h, each, 8);
             p.between_data = {{"tEXt", Bytes{'a', 0, 'b'}}};
         },
         "PNG image data is split by other chunks");
    with("unknown critical chunk", [&](Png& p) { p.before_data = {{"ZZZZ", Bytes{1}}}; }, "unsupported PNG: chunk ZZZZ");
    // The second byte of the name is 0x01; the error shows it escaped as \x01.
    with("a chunk name that is no name", [&](Png& p) { p.before_data = {{std::string("a\x01" "cd", 4), Bytes{1}}}; },
         "PNG data holds a chunk with the invalid name a\\x01cd");
    with("a second header", [&](Png& p) { p.before_data = {{"IHDR", header(w, h)}}; }, "PNG data has a second header");
    {
        Bytes bad = good.bytes();
        // 8 bytes of signature, then 4 of length and 4 of type, put the IHDR body at offset 16;
        // offset 18 is the third byte of the width, so the stored CRC no longer fits.
        bad[8 + 8 + 2] ^= 1;  // a bit of the header's width, behind its checksum's back
        cases.push_back({"header checksum", bad, "PNG chunk IHDR fails its checksum"});
        const Bytes whole = good.bytes();
        // A valid tEXt chunk placed between the signature and IHDR.
        Bytes text_first(whole.begin(), whole.begin() + 8);
        chunk(text_first, "tEXt", Bytes{'k', 0, 'v'});
        text_first.insert(text_first.end(), whole.begin() + 8, whole.end());
        cases.push_back({"does not begin with its header", text_first, "PNG data does not begin with its header"});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto img = decode_image(view(c.data));
        ASSERT_FALSE(img.ok());
        if (c.error.empty())
            EXPECT_EQ(img.error().rfind("PNG image data is corrupt: ", 0), 0u) << img.error();
        else
            EXPECT_EQ(img.error(), c.error);
    }

    // A skipped ancillary chunk and a suggested palette change nothing.
    Png annotated = good;
    // PLTE in an RGBA file is only a suggested palette; the pixels must come out unchanged.
    annotated.before_data = {{"tEXt", Bytes{'k', 0, 'v'}}, {"PLTE", Bytes{1, 2, 3}}};
    auto img = decode_image(view(annotated.bytes()));
    ASSERT_TRUE(img.ok()) << img.error();
    EXPECT_TRUE(img->rgba == px);

    // Every cut of a whole file is refused, never read past its end.
    const Bytes whole = good.bytes();
    // IEND takes 12 bytes (length, type, CRC), so each cut, from the empty one up, loses at least
    // all of IEND.
    for (std::size_t n = 0; n + 12 <= whole.size(); ++n) {
        Bytes cut(whole.begin(), whole.begin() + long(n));
        EXPECT_FALSE(decode_image(view(cut)).ok()) << n;
    }
}

// The icon is decoded on a helper thread while the main thread starts GTK:
// decoding must not register a GObject type (two threads registering types
// at once can deadlock). Checked in a process of its own, where no other
// test has made a pixbuf yet.
TEST(Image, DecodingRegistersNoGObjectType) {
    const char* const names[] = {"GdkPixbuf", "GdkPixbufLoader", "GdkPixbufFormat", "GdkPixbufAnimation"};
    // The variable marks the child run started below; only there are the type checks made.
    if (std::getenv("SORVEL_IMAGE_TYPE_PROBE")) {
        for (const char* n : names) ASSERT_EQ(g_type_from_name(n), GType(0)) << n << " is registered before decoding";
        auto img = decode_image(embedded_icon());
        ASSERT_TRUE(img.ok()) << img.error();
        for (const char* n : names) EXPECT_EQ(g_type_from_name(n), GType(0)) << "decoding registered " << n;
        return;
    }
    // Reruns this same binary on this one test, in a fresh process with the variable set.
    auto out = proc::run("/proc/self/exe", {"--gtest_filter=Image.DecodingRegistersNoGObjectType"},
                         proc::Options{{{"SORVEL_IMAGE_TYPE_PROBE", "1"}}, std::nullopt});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out->status.success()) << out->stdout_text() << out->stderr_text();
    // The child's "PASSED 1 test" line shows the probe really ran, rather than the filter
    // selecting no test.
    EXPECT_NE(out->stdout_text().find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text();
}

TEST(Image, PixbufFromRgbaChecksSizes) {
    // 4 x 4 pixels at 4 bytes each: 64 bytes. Zero width and a null pointer are refused.
    std::vector<uint8_t> px(4 * 4 * 4, 200);
    auto pb = pixbuf_from_rgba(px.data(), 4, 4);
    ASSERT_TRUE(pb.ok()) << pb.error();
    g_object_unref(*pb);
    EXPECT_FALSE(pixbuf_from_rgba(px.data(), 0, 4).ok());
    EXPECT_FALSE(pixbuf_from_rgba(nullptr, 4, 4).ok());
}

}  // namespace
}  // namespace sorvel::fw
