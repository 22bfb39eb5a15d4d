// The main menu's accelerators as GTK parses them: the expected key for every item that has one,
// no two items on one key, and none on a key the page answers itself.
#include "apps/mac/platform/gtk_accelerators.hpp"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

namespace postvine::gtk {
namespace {

// An accelerator as its modifier names (sorted) and the key's value; 0 for a key GDK does not
// know. Read without a display, as "<Primary>" names the desktop's primary modifier.
using Key = std::pair<std::set<std::string>, guint>;

Key parsed(const std::string& accel) {
  std::set<std::string> mods;
  size_t i = 0;
  while (i < accel.size() && accel[i] == '<') {
    size_t end = accel.find('>', i);
    if (end == std::string::npos) return {mods, 0};
    mods.insert(accel.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  guint key = gdk_keyval_from_name(accel.substr(i).c_str());
  return {mods, key == GDK_KEY_VoidSymbol ? 0u : key};
}

void collect(const std::vector<MenuItem>& items, std::map<std::string, std::string>& out) {
  for (const auto& item : items) {
    collect(item.submenu, out);
    if (!item.separator && item.submenu.empty()) out[item.title] = gtkAccelerator(item);
  }
}

TEST(GtkAccelerators, EveryMenuKeyIsItsOwnAndLeavesThePageItsKeys) {
  std::map<std::string, std::string> accels;
  for (const auto& menu : buildMainMenu({true, true})) collect(menu.items, accels);

  const std::map<std::string, std::string> expected{
      {"Settings…", "<Primary>comma"},
      {"Hide Postvine", "<Primary>h"},
      {"Hide Others", "<Primary><Alt>h"},
      {"Quit Postvine", "<Primary>q"},
      {"Open Postvine", "<Primary>o"},
      {"Close Window", "<Primary>w"},
      {"Undo", "<Primary>z"},
      {"Redo", "<Primary><Shift>z"},
      {"Cut", "<Primary>x"},
      {"Copy", "<Primary>c"},
      {"Paste", "<Primary>v"},
      {"Paste and Match Style", "<Primary><Alt><Shift>v"},
      {"Select All", "<Primary>a"},
      {"Reload Page", "<Primary><Shift>r"},
      {"Enter Full Screen", "F11"},
      {"Minimize", "<Primary>m"},
  };
  for (const auto& [title, accel] : accels) {
    auto want = expected.find(title);
    if (want == expected.end()) {
      EXPECT_EQ(accel, "") << title;
      continue;
    }
    EXPECT_EQ(parsed(accel), parsed(want->second)) << title << ": " << accel;
  }

  // Find, find next and find previous belong to the page.
  const std::set<Key> pageKeys{parsed("<Primary>f"), parsed("<Primary>g"), parsed("<Primary><Shift>g")};
  std::map<Key, std::string> taken;
  for (const auto& [title, accel] : accels) {
    if (accel.empty()) continue;
    Key k = parsed(accel);
    ASSERT_NE(k.second, 0u) << title << ": " << accel << " does not parse";
    EXPECT_FALSE(pageKeys.count(k)) << title << " takes the page's " << accel;
    auto [it, fresh] = taken.emplace(k, title);
    EXPECT_TRUE(fresh) << title << " and " << it->second << " share " << accel;
  }
}

// A key equivalent that holds control and command alike has no Ctrl-only form here: unless the
// desktop has a convention for its action, it goes without a key.
TEST(GtkAccelerators, ControlWithCommandHasNoCollapsedForm) {
  MenuItem m;
  m.title = "Something";
  m.action = "doSomething:";
  m.key = "k";
  m.modifiers = MenuItem::control | MenuItem::command;
  EXPECT_EQ(gtkAccelerator(m), "");
  m.action = "toggleFullScreen:";
  EXPECT_EQ(gtkAccelerator(m), "F11");
}

}  // namespace
}  // namespace postvine::gtk
