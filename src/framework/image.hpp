#pragma once
// Window icons: decoding PNG data and making pixbufs from RGBA pixels.
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace sorvel::fw {

struct DecodedImage {
    std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel, no padding
    uint32_t width = 0, height = 0;
};

// Sides above this are refused by decode_image.
inline constexpr uint32_t kMaxDecodedSide = 4096;

// Decodes a PNG of the form the launcher's icons have (8 bits a channel,
// RGBA, not interlaced; tools/make_icons.sh writes them so) into RGBA, and
// refuses any other PNG, or broken data, with an error saying what it is.
// It calls neither GObject nor gdk-pixbuf, so it may run on any thread, also
// while the main thread starts GTK.
Result<DecodedImage> decode_image(std::span<const uint8_t> data);

// A new pixbuf holding a copy of the pixels (caller unrefs), or an error
// when the sizes do not fit. Main thread only.
Result<GdkPixbuf*> pixbuf_from_rgba(const uint8_t* rgba, uint32_t width, uint32_t height);

}  // namespace sorvel::fw
