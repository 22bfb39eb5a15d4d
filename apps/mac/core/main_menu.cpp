/*
 * Builds the menu bar as plain data, from left to right: application, File, Edit, View, Window and
 * Help. `item` fills in one entry with its default modifiers and target, and the two options add
 * entries in between. No state is kept, so a change of options needs a new call.
 */
#include "apps/mac/core/main_menu.hpp"

namespace postvine {
namespace {

using T = MenuItem::Target;
constexpr unsigned cmd = MenuItem::command, shift = MenuItem::shift, opt = MenuItem::option, ctrl = MenuItem::control;

MenuItem item(std::string title, std::string action, std::string key = "", unsigned mods = 0,
              T target = T::chain) {
  MenuItem m;
  m.title = std::move(title);
  m.action = std::move(action);
  m.key = std::move(key);
  // Without a key the modifiers are cleared. With one, 0 stands for command alone, and any other
  // value replaces that default instead of adding to it. "Hide Others" must therefore pass opt |
  // cmd (4 + 1 = 5); opt alone would lose the command key.
  m.modifiers = m.key.empty() ? 0 : (mods ? mods : cmd);
  m.target = target;
  return m;
}

}  // namespace

std::vector<Menu> buildMainMenu(const MenuOptions& o) {
  const bool mac = o.macOnlyItems;
  std::vector<Menu> menus;

  Menu app{"Postvine", {}};
  app.items.push_back(item("About Postvine", "orderFrontStandardAboutPanel:"));
  // Optional entries shift those after them: this menu has 5 items with both options off and 12
  // with both on. Find a command by its action, not by its position.
  if (o.updatesEnabled) app.items.push_back(item("Check for Updates…", "checkForUpdates:", "", 0, T::delegate));
  app.items.push_back(MenuItem::sep());
  app.items.push_back(item("Settings…", "openSettings:", ",", 0, T::delegate));
  app.items.push_back(MenuItem::sep());
  if (mac) {
    // Built by hand because it has neither action nor key. Its target stays `none` and its submenu
    // is left empty here.
    MenuItem services;
    services.title = "Services";
    services.untitledSubmenu = true;
    app.items.push_back(services);
    app.items.push_back(MenuItem::sep());
    app.items.push_back(item("Hide Postvine", "hide:", "h"));
    app.items.push_back(item("Hide Others", "hideOtherApplications:", "h", opt | cmd));
    app.items.push_back(item("Show All", "unhideAllApplications:"));
    app.items.push_back(MenuItem::sep());
  }
  app.items.push_back(item("Quit Postvine", "terminate:", "q"));
  menus.push_back(std::move(app));

  menus.push_back({"File",
                   {item("Open Postvine", "openMain:", "o", 0, T::delegate), MenuItem::sep(),
                    item("Close Window", "performClose:", "w")}});

  Menu edit{"Edit",
            {item("Undo", "undo:", "z"), item("Redo", "redo:", "Z", shift | cmd), MenuItem::sep(),
             item("Cut", "cut:", "x"), item("Copy", "copy:", "c"), item("Paste", "paste:", "v"),
             item("Paste and Match Style", "pasteAsPlainText:", "V", opt | shift | cmd),
             item("Select All", "selectAll:", "a")}};
  if (mac) {
    MenuItem speech;
    speech.title = "Speech";
    speech.untitledSubmenu = true;
    speech.submenu = {item("Start Speaking", "startSpeaking:"), item("Stop Speaking", "stopSpeaking:")};
    edit.items.push_back(MenuItem::sep());
    edit.items.push_back(speech);
  }
  menus.push_back(std::move(edit));

  menus.push_back({"View",
                   {item("Reload Page", "reloadPage:", "r", shift | cmd, T::delegate), MenuItem::sep(),
                    item("Enter Full Screen", "toggleFullScreen:", "f", ctrl | cmd)}});

  // The role, not the title, is what marks this menu and Help in the data.
  Menu window{"Window", {item("Minimize", "performMiniaturize:", "m"), item("Zoom", "performZoom:")},
              Menu::Role::windows};
  if (mac) {
    window.items.push_back(MenuItem::sep());
    window.items.push_back(item("Bring All to Front", "arrangeInFront:"));
  }
  menus.push_back(std::move(window));
  // Help is handed over without items, so a reader of the table must accept an empty menu.
  menus.push_back({"Help", {}, Menu::Role::help});
  return menus;
}

}  // namespace postvine
