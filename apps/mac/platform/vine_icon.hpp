// The menu-bar item's icon, drawn in code: a small vine-pot figure whose three round holes are cut
// out of it (transparent), black on transparent so the desktop can treat it as a template image.
//
// Shapes are given in design units; a design point (x, y) lands at
// (-4.059701492537312 + s·x, -4.190298507462686 + s·(y - 2)) of the 18-point image, s = 35/134,
// with y growing downward. `pixels` is the image's edge: 18 at scale 1, 36 at scale 2.
#pragma once

#include <string>

typedef struct _cairo cairo_t;

namespace postvine::gtk {

void drawVineIcon(cairo_t* cr, int pixels);
// A PNG of the icon; false when the file could not be written.
bool writeVineIconPng(const std::string& path, int pixels);

}  // namespace postvine::gtk
