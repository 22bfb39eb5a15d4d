// The menu-bar icon rendered to PNG at both scales and read back: the body is opaque black, the
// three holes and the corners are fully transparent. The PNGs stay in the build tree to look at.
#include "apps/mac/platform/vine_icon.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>

namespace postvine::gtk {
namespace {

// Alpha of the pixel under the design point (x, y) of an image `pixels` wide.
int alphaAt(cairo_surface_t* s, int pixels, double x, double y) {
  double scale = pixels / 18.0;
  int px = static_cast<int>(std::floor((-4.059701492537312 + 35.0 / 134.0 * x) * scale));
  int py = static_cast<int>(std::floor((-4.190298507462686 + 35.0 / 134.0 * (y - 2)) * scale));
  EXPECT_TRUE(px >= 0 && py >= 0 && px < pixels && py < pixels) << x << "," << y;
  if (px < 0 || py < 0 || px >= pixels || py >= pixels) return -1;
  const unsigned char* data = cairo_image_surface_get_data(s);
  uint32_t argb = *reinterpret_cast<const uint32_t*>(data + py * cairo_image_surface_get_stride(s) + px * 4);
  return static_cast<int>(argb >> 24);
}

TEST(VineIcon, RendersWithTransparentHolesAtBothScales) {
  for (int pixels : {18, 36}) {
    std::string path = std::string(PV_BINARY_DIR) + "/apps/mac/vine-icon-" + std::to_string(pixels) + ".png";
    ASSERT_TRUE(writeVineIconPng(path, pixels));
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(s), pixels);
    EXPECT_EQ(cairo_image_surface_get_height(s), pixels);
    for (double holeX : {37.0, 50.0, 63.0}) EXPECT_EQ(alphaAt(s, pixels, holeX, 59), 0) << pixels << " hole " << holeX;
    EXPECT_EQ(alphaAt(s, pixels, 50, 72), 255) << pixels << " body";
    EXPECT_EQ(alphaAt(s, pixels, 26, 59), 255) << pixels << " body beside the first hole";
    EXPECT_EQ(alphaAt(s, pixels, 50, 22.5), 255) << pixels << " lid";
    EXPECT_EQ(alphaAt(s, pixels, 50, 34), 0) << pixels << " between the stems";
    EXPECT_EQ(alphaAt(s, pixels, 17, 20), 0) << pixels << " corner";
    cairo_surface_destroy(s);
  }
}

}  // namespace
}  // namespace postvine::gtk
