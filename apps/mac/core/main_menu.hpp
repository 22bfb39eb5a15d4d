// The main menu bar as data: top-level menus, their items, actions, key equivalents and targets.
// The desktop back end turns the table into its own menus; actions aimed at the delegate are the
// four commands of the application, the others travel along the back end's responder chain.
#pragma once

#include <string>
#include <vector>

namespace postvine {

struct MenuItem {
  enum class Target { chain, delegate, none };
  enum Modifier : unsigned { command = 1, shift = 2, option = 4, control = 8 };
  bool separator = false;
  std::string title;
  std::string action;     // "openMain:", "copy:", …; empty for separators and submenus
  std::string key;        // one character; an upper-case letter implies shift
  unsigned modifiers = 0;  // with a key: command unless listed otherwise
  Target target = Target::none;
  std::vector<MenuItem> submenu;
  bool untitledSubmenu = false;

  static MenuItem sep() {
    MenuItem m;
    m.separator = true;
    return m;
  }
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
  enum class Role { none, windows, help } role = Role::none;
};

struct MenuOptions {
  bool updatesEnabled = false;  // "Check for Updates…" only when the updater has a feed and key
  bool macOnlyItems = false;    // services, hide/show, speech, bring all to front
};
std::vector<Menu> buildMainMenu(const MenuOptions& o);

}  // namespace postvine
