// Ports of the menu-bar item: the item's button, the floating waiting panel and the still-running
// hint. Rectangles are in screen points with the origin at the bottom left and y growing upward
// (the menu bar's coordinate system on the Mac); a back end whose screen grows downward converts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/mac/core/native_bridge.hpp"

namespace postvine {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double midX() const { return x + width / 2; }
  double maxX() const { return x + width; }
  bool operator==(const Rect&) const = default;
};

struct ContextMenuItem {
  enum class Kind { thread, separator, openMain, quit };
  Kind kind;
  std::string title;
  std::string key;       // key equivalent with the command modifier; empty for none
  std::string threadId;  // Kind::thread only
  bool operator==(const ContextMenuItem&) const = default;
};

enum class ImagePosition { leading, imageOnly };

class StatusItemPort {
 public:
  virtual ~StatusItemPort() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setImagePosition(ImagePosition p) = 0;
  virtual void setAccessibilityLabel(const std::string& label) = 0;
  virtual void setHighlighted(bool on) = 0;
  // The button's bounds on the screen; none while the item has no button on screen.
  virtual std::optional<Rect> anchor() const = 0;
  // The visible frame of the button's screen, else of the main screen; none without screens.
  virtual std::optional<Rect> usableArea() const = 0;
  // Pops the menu up under the button; the back end hands a chosen item to MenuBar::perform.
  virtual void popUpMenu(const std::vector<ContextMenuItem>& items) = 0;
};

struct KeyPress {
  int keyCode = 0;                // 53 is Escape
  std::string charsIgnoringMods;  // "o" for ⌘O and ⇧⌘O alike
  enum Modifier : unsigned { command = 1, shift = 2, option = 4, control = 8, capsLock = 16, function = 32 };
  unsigned modifiers = 0;
};

class PanelPort {
 public:
  virtual ~PanelPort() = default;
  virtual void setFrame(const Rect& frame) = 0;
  // The alpha reads as its target at once; `done` runs on the main actor when the animation ends.
  virtual void animateAlpha(double to, std::chrono::milliseconds over, std::function<void()> done) = 0;
  virtual void setAlpha(double a) = 0;
  virtual double alpha() const = 0;
  virtual void orderFront() = 0;  // regardless of activation, and becomes the key window
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
  virtual void loadPage(const std::string& path) = 0;
  virtual ScriptTarget& webView() = 0;
  // Mouse-downs in other applications and key-downs in the panel while it is shown; a key handler
  // answering true swallows the event.
  virtual void installMonitors(std::function<void()> outsideClick, std::function<bool(const KeyPress&)> key) = 0;
  virtual void removeMonitors() = 0;
};

class HintPort {
 public:
  virtual ~HintPort() = default;
  // Fades in at `frame` with the two labels; a click on it calls `clicked`.
  virtual void show(const Rect& frame, std::function<void()> clicked) = 0;
  // Fades out and orders out.
  virtual void dismiss() = 0;
};

struct MenuBarPorts {
  StatusItemPort* item = nullptr;
  std::function<std::unique_ptr<PanelPort>()> makePanel;
  std::function<std::unique_ptr<HintPort>()> makeHint;
};

}  // namespace postvine
