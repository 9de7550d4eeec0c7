#include "framework/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <limits>
#include <string>

namespace sorvel::fw {

Result<DecodedImage> decode_image(std::span<const uint8_t> data) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, data.data(), data.size(), &err);
    if (ok) ok = gdk_pixbuf_loader_close(loader, &err);
    else gdk_pixbuf_loader_close(loader, nullptr);
    if (!ok) {
        std::string text = err ? err->message : "unknown image format";
        if (err) g_error_free(err);
        g_object_unref(loader);
        return Err(text);
    }
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pb) {
        g_object_unref(loader);
        return Err("no image in the data");
    }
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(loader);
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
        if (rgba) g_object_unref(rgba);
        return Err("unsupported pixel layout");
    }
    DecodedImage out;
    out.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
    out.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    out.rgba.resize(std::size_t(out.width) * out.height * 4);
    for (uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.rgba.data() + std::size_t(y) * out.width * 4, px + std::size_t(y) * stride, out.width * 4);
    g_object_unref(rgba);
    return out;
}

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
