// Decoding window icons.
#include <gtest/gtest.h>

#include <glib-object.h>

#include <string>

#include "framework/image.hpp"

extern "C" const unsigned char sorvel_window_icon_png[];
extern "C" const unsigned char sorvel_window_icon_png_end[];

namespace sorvel::fw {
namespace {

TEST(Image, EmbeddedWindowIconDecodesTo512Square) {
    std::span<const uint8_t> png(sorvel_window_icon_png, std::size_t(sorvel_window_icon_png_end - sorvel_window_icon_png));
    auto img = decode_image(png);
    ASSERT_TRUE(img.ok()) << img.error();
    EXPECT_EQ(img->width, 512u);
    EXPECT_EQ(img->height, 512u);
    EXPECT_EQ(img->rgba.size(), 512u * 512u * 4u);
}

TEST(Image, BrokenDataGivesTheDecodersError) {
    const std::string not_png = "\x89PNG\r\n\x1a\n but then nothing useful";
    auto img = decode_image({reinterpret_cast<const uint8_t*>(not_png.data()), not_png.size()});
    ASSERT_FALSE(img.ok());
    EXPECT_FALSE(img.error().empty());
    EXPECT_FALSE(decode_image({}).ok());
}

TEST(Image, PixbufFromRgbaChecksSizes) {
    std::vector<uint8_t> px(4 * 4 * 4, 200);
    auto pb = pixbuf_from_rgba(px.data(), 4, 4);
    ASSERT_TRUE(pb.ok()) << pb.error();
    g_object_unref(*pb);
    EXPECT_FALSE(pixbuf_from_rgba(px.data(), 0, 4).ok());
    EXPECT_FALSE(pixbuf_from_rgba(nullptr, 4, 4).ok());
}

}  // namespace
}  // namespace sorvel::fw
