/*
 * Drives the menu-bar item, the waiting panel below it, the context menu and the one-time hint,
 * all through ports supplied by the back end. `setCount` and `setWaiting` store what the item and
 * menus show; clicks lead to `togglePanel` or to the context menu, and choices leave through
 * `openApp`. The panel is created on the first show and then reused, with monitors installed at
 * each show and removed at each close. Timers, monitors and fades hold weak handles, so one that
 * fires after destruction does nothing.
 */
#include "apps/mac/core/menu_bar.hpp"

#include <algorithm>

#include "apps/mac/core/task.hpp"

namespace postvine {
namespace {

constexpr double kMargin = 8;
constexpr double kHintWidth = 260, kHintHeight = 62;
constexpr size_t kMenuThreads = 8;
const Rect kFallbackScreen{0, 0, 1440, 900};

// Characters a URL path may hold unescaped, less "/" (and "?" and "#", which it never may).
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string countTitle(int64_t count) {
  // 99 gives " 99" and 100 gives " 99+", while the accessibility label keeps the exact number.
  if (count <= 0) return "";
  return count >= 100 ? " 99+" : " " + std::to_string(count);
}

std::string countLabel(int64_t count) {
  return count <= 0 ? "Postvine" : "Postvine, " + std::to_string(count) + " waiting";
}

std::vector<ContextMenuItem> contextMenu(const List& waiting) {
  using K = ContextMenuItem::Kind;
  std::vector<ContextMenuItem> items;
  // The limit covers the first eight entries of the list, not eight usable ones. An entry without
  // a name or id is skipped and no later one takes its place.
  for (size_t i = 0; i < std::min(waiting.size(), kMenuThreads); ++i) {
    const Dict* d = waiting[i].get<Dict>();
    if (!d) continue;
    auto name = argString(*d, "name"), id = argString(*d, "threadId");
    if (!name || !id) continue;
    items.push_back({K::thread, *name, "", *id});
  }
  if (!items.empty()) items.push_back({K::separator, "", "", ""});
  items.push_back({K::openMain, "Open Postvine", "o", ""});
  items.push_back({K::separator, "", "", ""});
  items.push_back({K::quit, "Quit Postvine", "q", ""});
  return items;
}

std::optional<std::string> threadPath(std::string_view threadId) {
  static const char* hex = "0123456789ABCDEF";
  std::string path = "/t/";
  for (unsigned char c : threadId) {
    // "/" is not among the safe characters, so an id stays one path segment: "a/b" becomes
    // "/t/a%2Fb". Other bytes are encoded one at a time, "é" as "%C3%A9".
    if (pathSafe(c)) {
      path += static_cast<char>(c);
    } else {
      path += '%';
      path += hex[c >> 4];
      path += hex[c & 15];
    }
  }
  return path;
}

// Centres the panel below the anchor and then pushes it inside the usable area. With an anchor
// centred at 1400 whose bottom is at 876, on the fallback screen, x starts at 1220 and is cut to
// 1440 - 360 - 8 = 1072, and y is 876 - 480 - 6 = 390. The right edge is applied last, so it wins
// when the area is too narrow for both margins.
Rect panelFrame(const Rect& anchor, const std::optional<Rect>& usable) {
  const Rect u = usable.value_or(kFallbackScreen);
  double x = anchor.midX() - MenuBar::panelWidth / 2;
  double y = anchor.y - MenuBar::panelHeight - 6;
  x = std::max(x, u.x + kMargin);
  x = std::min(x, u.maxX() - MenuBar::panelWidth - kMargin);
  y = std::max(y, u.y + kMargin);
  return {x, y, MenuBar::panelWidth, MenuBar::panelHeight};
}

// Clamped sideways like the panel, but y follows the anchor alone: a bottom at 876 gives 876 - 62
// - 8 = 806.
Rect hintFrame(const Rect& anchor, const std::optional<Rect>& usable) {
  const Rect u = usable.value_or(Rect{});
  double x = anchor.midX() - kHintWidth / 2;
  x = std::max(x, u.x + kMargin);
  x = std::min(x, u.maxX() - kHintWidth - kMargin);
  return {x, anchor.y - kHintHeight - kMargin, kHintWidth, kHintHeight};
}

MenuBar::MenuBar(MenuBarPorts ports, UserDefaults& defaults) : MenuBar(std::move(ports), defaults, Settings{}) {}

// `self_` points to this object and is the only lasting owner of that pointer, so weak copies stop
// locking once the object is gone. `ports.item` must be set, because `setCount` uses it at once.
MenuBar::MenuBar(MenuBarPorts ports, UserDefaults& defaults, Settings settings)
    : ports_(std::move(ports)), defaults_(defaults), settings_(settings), self_(std::make_shared<MenuBar*>(this)) {
  setCount(0);
}

MenuBar::~MenuBar() {
  if (panel_) panel_->removeMonitors();
}

void MenuBar::setCount(int64_t count) {
  count_ = count < 1 ? 0 : count;
  auto& item = *ports_.item;
  item.setImagePosition(count_ > 0 ? ImagePosition::leading : ImagePosition::imageOnly);
  item.setTitle(countTitle(count_));
  item.setAccessibilityLabel(countLabel(count_));
}

void MenuBar::setWaiting(List items) {
  waiting_ = std::move(items);
  if (panel_) NativeBridge::shared().emitTo("app.waiting", Dict{{"items", waiting_}}, panel_->webView());
}

bool MenuBar::panelIsVisible() const { return panel_ && panel_->isVisible(); }

void MenuBar::togglePanel() {
  if (panelIsVisible()) {
    closePanel();
  } else {
    showPanel();
  }
}

void MenuBar::clicked(bool secondary) {
  if (!secondary) return togglePanel();
  // The panel is told to close before the menu opens, so its monitors are no longer installed
  // while the menu is up.
  closePanel();
  ports_.item->popUpMenu(contextMenu(waiting_));
}

void MenuBar::perform(const ContextMenuItem& item) {
  switch (item.kind) {
    case ContextMenuItem::Kind::thread: openThread(item.threadId); break;
    case ContextMenuItem::Kind::openMain: openMain(); break;
    case ContextMenuItem::Kind::quit:  // the back end quits the application itself
    case ContextMenuItem::Kind::separator: break;
  }
}

void MenuBar::openMain() {
  closePanel();
  openApp(std::nullopt);
}

void MenuBar::openThread(std::string_view threadId) {
  if (auto path = threadPath(threadId)) openApp(*path);
}

void MenuBar::showPanel() {
  hideHint();
  if (!panel_) {
    panel_ = ports_.makePanel();
    panel_->loadPage(panelPath);
  }
  // Without an anchor nothing is shown, but the panel already exists and its page is loading,
  // ready for the next try.
  auto anchor = ports_.item->anchor();
  if (!anchor) return;
  panel_->setFrame(panelFrame(*anchor, ports_.item->usableArea()));
  // Made transparent before it is ordered to the front, so it does not flash at full strength
  // before the fade.
  panel_->setAlpha(0);
  panel_->orderFront();
  panel_->animateAlpha(1, settings_.fadeIn, {});
  ports_.item->setHighlighted(true);
  NativeBridge::shared().emitTo("app.panel.shown", Any(), panel_->webView());
  std::weak_ptr<MenuBar*> weak = self_;
  // The first callback posts the close to the main executor. The key callback runs directly
  // because it must answer at once whether the key was used; after destruction it answers false.
  panel_->installMonitors(
      [weak] {
        MainActor::executor().post([weak] {
          if (auto s = weak.lock()) (*s)->closePanel();
        });
      },
      [weak](const KeyPress& k) {
        auto s = weak.lock();
        return s && (*s)->handleKey(k);
      });
}

bool MenuBar::handleKey(const KeyPress& k) {
  if (k.keyCode == 53) {
    closePanel();
    return true;
  }
  if (k.charsIgnoringMods == "o" && k.modifiers == KeyPress::command) {
    closePanel();
    openApp(std::nullopt);
    return true;
  }
  return false;
}

void MenuBar::closePanel() {
  // Monitors and highlight are reset even when the panel is not visible, so the port must accept
  // repeated removal.
  if (panel_) panel_->removeMonitors();
  ports_.item->setHighlighted(false);
  if (!panelIsVisible()) return;
  PanelPort* p = panel_.get();  // the panel lives as long as the MenuBar
  std::weak_ptr<MenuBar*> weak = self_;
  p->animateAlpha(0, settings_.fadeOut, [weak, p] {
    // A show that started during the fade keeps the panel on screen.
    if (weak.lock() && p->alpha() == 0) p->orderOut();
  });
}

void MenuBar::showStillRunningHintOnce() {
  if (defaults_.boolValue(hintShownKey)) return;
  auto anchor = ports_.item->anchor();
  // Returning before the key is written leaves the hint due for a later call.
  if (!anchor) return;
  (void)defaults_.set(hintShownKey, true);
  hint_ = ports_.makeHint();
  std::weak_ptr<MenuBar*> weak = self_;
  hint_->show(hintFrame(*anchor, ports_.item->usableArea()), [weak] {
    if (auto s = weak.lock()) (*s)->hideHint();
  });
  MainActor::executor().postAfter(settings_.hintShown, [weak] {
    if (auto s = weak.lock()) (*s)->hideHint();
  });
}

void MenuBar::hideHint() {
  if (!hint_) return;
  // `hint_` is emptied before `dismiss`, so a call back into `hideHint` from there returns at
  // once. The timer likewise finds nothing to do if the hint has already gone.
  auto h = std::move(hint_);
  h->dismiss();
}

}  // namespace postvine
