/*
 * Draws the icon with cairo as solid black shapes, then erases three circles from them.
 * drawVineIcon works on whatever context it is given and restores that context's state;
 * writeVineIconPng hands it a new ARGB surface and saves the result.
 */
#include "apps/mac/platform/vine_icon.hpp"

#include "apps/mac/platform/cairo_shapes.hpp"

#include <cairo.h>

#include <cmath>

namespace postvine::gtk {
namespace {

constexpr double kScale = 35.0 / 134.0;
constexpr double kOffsetX = -4.059701492537312, kOffsetY = -4.190298507462686;

}  // namespace

void drawVineIcon(cairo_t* cr, int pixels) {
  cairo_save(cr);
  // Cairo applies the last transform to a point first, so these calls read backwards: design y 72
  // becomes 70, then about 18.28, then about 14.09 points, and doubles at 36 pixels.
  cairo_scale(cr, pixels / 18.0, pixels / 18.0);
  cairo_translate(cr, kOffsetX, kOffsetY);
  cairo_scale(cr, kScale, kScale);
  cairo_translate(cr, 0, -2);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);

  cairo_set_line_width(cr, 4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 44, 44);
  cairo_line_to(cr, 44, 26);
  cairo_move_to(cr, 56, 44);
  cairo_line_to(cr, 56, 26);
  cairo_stroke(cr);

  roundedRect(cr, 39, 19, 22, 7, 3.5);
  cairo_fill(cr);
  roundedRect(cr, 20, 40, 60, 38, 14);
  cairo_fill(cr);

  cairo_move_to(cr, 41, 77);
  cairo_line_to(cr, 28, 84);
  cairo_curve_to(cr, 26.8, 84.9, 25.9, 84.3, 26.2, 83);
  cairo_line_to(cr, 29, 72);
  cairo_close_path(cr);
  cairo_fill(cr);

  // DEST_OUT clears what lies under the opaque source, so the holes must come after every fill.
  // The first is centred at 32.4 + 4.6 = 37.
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OUT);
  for (double x : {32.4, 45.4, 58.4}) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + 4.6, 54.4 + 4.6, 4.6, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_restore(cr);
}

bool writeVineIconPng(const std::string& path, int pixels) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels);
  cairo_t* cr = cairo_create(s);
  drawVineIcon(cr, pixels);
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace postvine::gtk
