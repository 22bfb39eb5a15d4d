// The application's menu-bar item: its title and accessibility label for the waiting count, the
// waiting panel under the item (a web view on "/?panel=waiting", made on the first show and only
// hidden afterwards so its page keeps its state), the context menu of waiting threads and the
// still-running hint that the first close of the main window shows once per user.
//
// Main thread only. The panel's page alone receives "app.waiting" and "app.panel.shown"; the list
// is kept until then, so a show after `setWaiting` finds the page's data through its own request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/mac/core/status_item.hpp"
#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/core/value.hpp"

namespace postvine {

// Pure pieces of the item, kept apart so that they can be checked without a desktop.
std::string countTitle(int64_t count);       // "" for 0, " 7", " 99+" from 100
std::string countLabel(int64_t count);       // "Postvine" or "Postvine, 7 waiting"
std::vector<ContextMenuItem> contextMenu(const List& waiting);
std::optional<std::string> threadPath(std::string_view threadId);  // "/t/" + the percent-encoded id
Rect panelFrame(const Rect& anchor, const std::optional<Rect>& usable);
Rect hintFrame(const Rect& anchor, const std::optional<Rect>& usable);

class MenuBar {
 public:
  static constexpr double panelWidth = 360, panelHeight = 480;
  static constexpr const char* hintShownKey = "PVShownStillRunningHint";
  static constexpr const char* panelPath = "/?panel=waiting";

  struct Settings {
    std::chrono::milliseconds fadeIn{160}, fadeOut{120};
    Duration hintShown = std::chrono::seconds(5);
  };
  MenuBar(MenuBarPorts ports, UserDefaults& defaults);
  MenuBar(MenuBarPorts ports, UserDefaults& defaults, Settings settings);
  ~MenuBar();

  std::function<void(std::optional<std::string>)> openApp = [](std::optional<std::string>) {};

  void setCount(int64_t count);
  int64_t count() const { return count_; }
  void setWaiting(List items);
  const List& waiting() const { return waiting_; }
  void closePanel();
  void showPanel();
  void togglePanel();
  bool panelIsVisible() const;
  void showStillRunningHintOnce();
  void hideHint();

  // From the back end: a click on the item (`secondary` for a right click or a control-click), and
  // the item chosen in the context menu.
  void clicked(bool secondary);
  void perform(const ContextMenuItem& item);
  void openMain();
  void openThread(std::string_view threadId);
  // The panel stopped being the key window.
  void panelResignedKey() { closePanel(); }

 private:
  bool handleKey(const KeyPress& k);

  MenuBarPorts ports_;
  UserDefaults& defaults_;
  const Settings settings_;
  std::unique_ptr<PanelPort> panel_;
  std::unique_ptr<HintPort> hint_;
  int64_t count_ = 0;
  List waiting_;
  std::shared_ptr<MenuBar*> self_;  // weak handles for timers and monitors
};

}  // namespace postvine
