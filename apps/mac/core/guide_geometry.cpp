/*
 * Computes the guide panel's frame from the settings window and the screens, in coordinates whose
 * y grows upwards, so a top edge is y + height. The panel goes to the right of the window, else to
 * its left, else over its lower right corner; without a window it takes the screen's upper right
 * corner. The caller keeps `last` between calls, which lets small movements be ignored.
 */
#include "apps/mac/core/guide_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace postvine {
namespace {

using G = GuideGeometry;

double maxY(const Rect& r) { return r.y + r.height; }

// Strict comparisons: rectangles that merely share an edge do not intersect.
bool intersects(const Rect& a, const Rect& b) {
  return a.x < b.maxX() && b.x < a.maxX() && a.y < maxY(b) && b.y < maxY(a);
}

const GuideScreen* mainOrFirst(const GuideScreens& s) {
  if (s.main && *s.main < s.screens.size()) return &s.screens[*s.main];
  return s.screens.empty() ? nullptr : &s.screens.front();
}

}  // namespace

std::optional<Rect> qualifyingSettingsWindow(std::optional<Rect> frame) {
  if (frame && frame->width > G::minWindow && frame->height > G::minWindow) return frame;
  return std::nullopt;
}

std::optional<Rect> placeGuidePanel(std::optional<Rect> settings, std::optional<Rect>& last, bool animated,
                                    const GuideScreens& screens) {
  // `last` stays unchanged on this return, so a slow drift adds up against the last placement
  // until it reaches the threshold.
  if (animated && settings && last && std::abs(settings->x - last->x) < G::moveThreshold &&
      std::abs(maxY(*settings) - maxY(*last)) < G::moveThreshold)
    return std::nullopt;
  last = settings;

  if (!settings) {
    const GuideScreen* screen = mainOrFirst(screens);
    if (!screen) return std::nullopt;
    const Rect& v = screen->visible;
    return Rect{v.maxX() - G::width - G::cornerInset, maxY(v) - G::height - G::cornerInset, G::width, G::height};
  }

  const Rect& s = *settings;
  const GuideScreen* screen = nullptr;
  for (auto& candidate : screens.screens)
    if (intersects(candidate.frame, s)) {
      screen = &candidate;
      break;
    }
  if (!screen) screen = mainOrFirst(screens);
  if (!screen) return std::nullopt;
  const Rect& v = screen->visible;

  double x, y;
  if (v.maxX() >= s.maxX() + G::gap + G::width) {
    x = s.maxX() + G::gap;
    y = maxY(s) - G::height;
  } else if (s.x - G::gap - G::width >= v.x) {
    x = s.x - G::gap - G::width;
    y = maxY(s) - G::height;
  } else {
    x = s.maxX() - G::width - G::gap;
    y = s.y + G::gap;
  }
  // The upper bound is applied last and wins if the visible area is too short for both insets.
  y = std::min(std::max(y, v.y + G::screenInset), maxY(v) - G::height - G::screenInset);
  return Rect{x, y, G::width, G::height};
}

}  // namespace postvine
