// Pixel sizes and roundings shared by the preview and the poster. All roundings are to the
// nearest integer with halves away from zero.
#pragma once

#include <optional>

namespace deskaid {

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Preview size of a page of pw x ph points at the requested width: the page scaled to `width`,
// unless that makes it taller than three widths, in which case the height is capped at 3 x width
// (and the preview is narrower). A page with a size that is not positive gives width x width.
PixelSize pdfPreviewSize(double pw, double ph, int width);

// Size of a video's natural rectangle W x H after the linear part (a b; c d) of its display
// transform: a quarter turn swaps the sides. Each side at least 1.
PixelSize displayedVideoSize(double w, double h, double a, double b, double c, double d);

// The largest size within box x box with the aspect of `size`, never larger than `size` itself
// (posters are scaled down, never up). Each side at least 1.
PixelSize fitWithin(PixelSize size, int box);

// A duration in seconds rounded to hundredths, or nothing when it is not finite or not positive.
std::optional<double> roundedSeconds(double seconds);

long long roundHalfAway(double v);

}  // namespace deskaid
