// Recording fakes of the menu-bar ports and the dock tile.
#pragma once

#include <string>
#include <vector>

#include "apps/mac/core/app_actions.hpp"
#include "apps/mac/core/status_item.hpp"

namespace postvine::fakes {

class RecordingPage : public ScriptTarget {
 public:
  std::optional<std::string> url;
  std::vector<std::string> scripts;
  std::optional<std::string> currentUrl() const override { return url; }
  void evaluateScript(const std::string& s) override { scripts.push_back(s); }
};

class RecordingStatusItem : public StatusItemPort {
 public:
  // These hold the latest value set, while `menus` keeps one entry for each popup in order.
  std::string title, label;
  ImagePosition position = ImagePosition::leading;
  bool highlighted = false;
  // With the defaults the button spans y 876 to 900 and starts where the usable area, 0 to 876,
  // ends, so the two touch without overlapping. Either can be emptied to play a missing anchor or
  // screen.
  std::optional<Rect> button = Rect{1200, 876, 30, 24};
  std::optional<Rect> screen = Rect{0, 0, 1440, 876};
  std::vector<std::vector<ContextMenuItem>> menus;
  void setTitle(const std::string& t) override { title = t; }
  void setImagePosition(ImagePosition p) override { position = p; }
  void setAccessibilityLabel(const std::string& l) override { label = l; }
  void setHighlighted(bool on) override { highlighted = on; }
  std::optional<Rect> anchor() const override { return button; }
  std::optional<Rect> usableArea() const override { return screen; }
  void popUpMenu(const std::vector<ContextMenuItem>& items) override { menus.push_back(items); }
};

class RecordingPanel : public PanelPort {
 public:
  explicit RecordingPanel(std::string appUrl) { page.url = std::move(appUrl); }
  Rect frame;
  double currentAlpha = 1;
  bool visible = false;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> pendingAnimations;  // completions, run by the test
  std::function<void()> outsideClick;
  std::function<bool(const KeyPress&)> key;
  RecordingPage page;

  void setFrame(const Rect& f) override { frame = f; }
  // No time passes: the alpha takes its end value at once and the completion waits for
  // `finishAnimations`. The number is logged with six decimals, so 0 over 150 ms reads "animate
  // 0.000000 150ms".
  void animateAlpha(double to, std::chrono::milliseconds over, std::function<void()> done) override {
    calls.push_back("animate " + std::to_string(to) + " " + std::to_string(over.count()) + "ms");
    currentAlpha = to;
    if (done) pendingAnimations.push_back(std::move(done));
  }
  // Leaves no entry in `calls`, nor does `setFrame`; a test reads the resulting value instead.
  void setAlpha(double a) override { currentAlpha = a; }
  double alpha() const override { return currentAlpha; }
  void orderFront() override {
    calls.push_back("orderFront");
    visible = true;
  }
  void orderOut() override {
    calls.push_back("orderOut");
    visible = false;
  }
  bool isVisible() const override { return visible; }
  // The path is only logged; `page.url` keeps the address the test gave it.
  void loadPage(const std::string& path) override { calls.push_back("load " + path); }
  ScriptTarget& webView() override { return page; }
  // Nothing watches real events: a test plays a click or key by calling the stored function, and
  // finds both empty after `removeMonitors`.
  void installMonitors(std::function<void()> click, std::function<bool(const KeyPress&)> k) override {
    outsideClick = std::move(click);
    key = std::move(k);
  }
  void removeMonitors() override {
    outsideClick = nullptr;
    key = nullptr;
  }
  void finishAnimations() {
    // The list is taken out before it runs, so a completion that starts another animation adds to
    // a fresh list, not the one being walked. That new completion waits for the next call.
    for (auto& f : std::exchange(pendingAnimations, {})) f();
  }
};

class RecordingHint : public HintPort {
 public:
  // Borrowed, so the vector must outlive this object; sharing one with another fake gives a single
  // order of calls.
  std::vector<std::string>& log;
  explicit RecordingHint(std::vector<std::string>& l) : log(l) {}
  std::function<void()> clicked;
  void show(const Rect& f, std::function<void()> c) override {
    log.push_back("show " + std::to_string(f.x) + "," + std::to_string(f.y) + " " + std::to_string(f.width) + "x" +
                  std::to_string(f.height));
    clicked = std::move(c);
  }
  void dismiss() override { log.push_back("dismiss"); }
};

class RecordingDock : public DockTilePort {
 public:
  std::vector<std::optional<std::string>> labels;
  // An empty label is recorded too, so clearing the badge shows up as an entry.
  void setBadgeLabel(const std::optional<std::string>& l) override { labels.push_back(l); }
};

}  // namespace postvine::fakes
