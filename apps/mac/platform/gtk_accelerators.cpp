#include "apps/mac/platform/gtk_accelerators.hpp"

#include <array>
#include <cctype>
#include <string_view>

namespace postvine::gtk {
namespace {

// The desktop's own key for an action whose Mac key has no form here.
struct Convention {
  std::string_view action, accelerator;
};
constexpr std::array kConventions{Convention{"toggleFullScreen:", "F11"}};

// Keys the page answers itself: find, find next, find previous.
constexpr std::array<std::string_view, 3> kPageKeys{"<Primary>f", "<Primary>g", "<Primary><Shift>g"};

}  // namespace

std::string gtkAccelerator(const MenuItem& item) {
  if (item.key.empty()) return {};
  unsigned mods = item.modifiers;
  // Control and command are one key here: such an item has no form of its own.
  if ((mods & MenuItem::control) && (mods & MenuItem::command)) {
    for (const auto& c : kConventions)
      if (item.action == c.action) return std::string(c.accelerator);
    return {};
  }
  std::string accel;
  char key = item.key[0];
  if (std::isupper(static_cast<unsigned char>(key))) {
    mods |= MenuItem::shift;
    key = static_cast<char>(std::tolower(static_cast<unsigned char>(key)));
  }
  if (mods & MenuItem::control) accel += "<Control>";
  if (mods & MenuItem::command) accel += "<Primary>";
  if (mods & MenuItem::option) accel += "<Alt>";
  if (mods & MenuItem::shift) accel += "<Shift>";
  accel += key == ',' ? std::string("comma") : std::string(1, key);
  for (auto page : kPageKeys)
    if (accel == page) return {};
  return accel;
}

}  // namespace postvine::gtk
