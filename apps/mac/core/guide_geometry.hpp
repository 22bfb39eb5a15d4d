// Where the permission guide panel sits: beside the system's settings window when one is found,
// else near the top-right corner of the main screen. Screen coordinates with the origin at the
// bottom left, y upwards; all sizes in points. Pure.
#pragma once

#include <optional>
#include <vector>

#include "apps/mac/core/status_item.hpp"

namespace postvine {

struct GuideScreen {
  Rect frame, visible;  // the whole screen and the part free of panels and docks
};

struct GuideScreens {
  std::vector<GuideScreen> screens;  // in the system's order
  std::optional<size_t> main;        // index of the main screen, when there is one
};

struct GuideGeometry {
  static constexpr double width = 296, height = 252;
  static constexpr double gap = 14;          // to the settings window, and the inset inside it
  static constexpr double screenInset = 8;   // from the visible area's bottom and top
  static constexpr double cornerInset = 24;  // from the visible area's top-right, without a window
  static constexpr double minWindow = 200;   // a settings window counts only when larger both ways
  static constexpr double moveThreshold = 4; // the window's left or top edge must move this far
};

// A settings window frame that counts (wider and higher than 200), or none.
std::optional<Rect> qualifyingSettingsWindow(std::optional<Rect> frame);

// The panel's frame for the settings window `settings` (none: no window). With `animated`, a
// window whose left and top edges both moved less than 4 from `last` leaves the panel where it is:
// the answer is none and `last` is kept. Otherwise `last` becomes `settings`. None too when there
// is no screen at all.
std::optional<Rect> placeGuidePanel(std::optional<Rect> settings, std::optional<Rect>& last, bool animated,
                                    const GuideScreens& screens);

}  // namespace postvine
