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

// Decodes PNG (or any format gdk-pixbuf reads) into RGBA; the error is the
// decoder's own text.
Result<DecodedImage> decode_image(std::span<const uint8_t> data);

// A new pixbuf holding a copy of the pixels (caller unrefs), or an error
// when the sizes do not fit.
Result<GdkPixbuf*> pixbuf_from_rgba(const uint8_t* rgba, uint32_t width, uint32_t height);

}  // namespace sorvel::fw
