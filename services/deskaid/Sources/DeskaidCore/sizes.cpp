/*
 * Computes sizes in floating point and rounds each side only at the end, through atLeastOne, which
 * keeps it between 1 and a billion.
 */
#include "services/deskaid/Sources/DeskaidCore/sizes.hpp"

#include <algorithm>
#include <cmath>

namespace deskaid {

long long roundHalfAway(double v) { return std::llround(v); }

namespace {

int atLeastOne(double v) {
  if (std::isnan(v)) return 1;
  v = std::min(v, 1e9);  // far beyond any real size; keeps the conversion defined
  return static_cast<int>(std::max<long long>(1, roundHalfAway(v)));
}

}  // namespace

PixelSize pdfPreviewSize(double pw, double ph, int width) {
  // Written as negations so that NaN takes the fallback too.
  if (!(pw > 0) || !(ph > 0)) return {width, width};
  double s = width / pw;
  // A 100 x 1000 page at width 600 would be 6000 tall; the cap of 1800 lowers the scale to 1.8 and
  // gives 180 x 1800.
  if (s * ph > 3.0 * width) s = 3.0 * width / ph;
  return {atLeastOne(pw * s), atLeastOne(ph * s)};
}

PixelSize displayedVideoSize(double w, double h, double a, double b, double c, double d) {
  // With a=0, b=1, c=-1, d=0, a 1920 x 1080 video gives -1080 and 1920; fabs drops the sign.
  return {atLeastOne(std::fabs(a * w + c * h)), atLeastOne(std::fabs(b * w + d * h))};
}

PixelSize fitWithin(PixelSize size, int box) {
  // The 1.0 is what prevents enlarging.
  double s = std::min({1.0, double(box) / size.width, double(box) / size.height});
  return {atLeastOne(size.width * s), atLeastOne(size.height * s)};
}

std::optional<double> roundedSeconds(double seconds) {
  if (!std::isfinite(seconds) || !(seconds > 0)) return std::nullopt;
  return static_cast<double>(roundHalfAway(seconds * 100.0)) / 100.0;
}

}  // namespace deskaid
