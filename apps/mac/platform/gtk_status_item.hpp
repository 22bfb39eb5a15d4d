// The menu-bar item on the Linux desktop: a GtkStatusIcon in the desktop's tray, the waiting panel
// as an undecorated keep-above window holding a web view host, and the hint as a small popup.
//
// GtkStatusIcon rather than an Ayatana indicator: an indicator has no left-click signal (every
// click opens its menu) and does not tell where it sits, while the item needs a plain click for
// the panel, a secondary click for the menu, and its own place to anchor the panel under.
//
// The tray icon cannot show text beside it, so the count title is drawn onto the icon as a badge
// and the accessibility label is the tooltip. Without a tray (a bare X server) the item has no
// place on screen: `anchor` answers none and the panel and hint do not show. Screen rectangles are
// turned to the y-up convention of the core here.
#pragma once

#include <memory>
#include <string>

#include "apps/mac/core/app_actions.hpp"
#include "apps/mac/core/menu_bar.hpp"

typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GDBusConnection GDBusConnection;

namespace postvine::gtk {

class GtkStatusItem : public StatusItemPort {
 public:
  explicit GtkStatusItem(GtkApplication* app);
  ~GtkStatusItem() override;
  // Clicks and menu choices go to `bar`.
  void connect(MenuBar* bar) { bar_ = bar; }

  void setTitle(const std::string& title) override;
  void setImagePosition(ImagePosition) override {}
  void setAccessibilityLabel(const std::string& label) override;
  void setHighlighted(bool) override {}
  std::optional<Rect> anchor() const override;
  std::optional<Rect> usableArea() const override;
  void popUpMenu(const std::vector<ContextMenuItem>& items) override;

  MenuBar* bar() const { return bar_; }
  GtkApplication* app() const { return app_; }

 private:
  void redraw();
  GtkApplication* app_;
  GtkStatusIcon* icon_;
  MenuBar* bar_ = nullptr;
  std::string title_;
};

MenuBarPorts gtkMenuBarPorts(GtkStatusItem& item, WebKitWebContext* context);

// The dock badge as the docks of this desktop take it (Dash to Dock, Plank, KDE's task manager):
// the session-bus signal com.canonical.Unity.LauncherEntry.Update for the application's desktop
// entry, with "count" and "count-visible". The count is a number, so "99+" goes out as 100.
//
// The product sends on the process's session bus. A test names a bus of its own instead and gets a
// connection of its own to it: the process-wide session-bus connection is shared with whatever
// opened it first (a file chooser's file-system client), keeps the address it was made with, and
// outlives the test.
class GtkDockTile : public DockTilePort {
 public:
  explicit GtkDockTile(std::string busAddress = {}) : busAddress_(std::move(busAddress)) {}
  ~GtkDockTile() override;
  GtkDockTile(const GtkDockTile&) = delete;
  GtkDockTile& operator=(const GtkDockTile&) = delete;
  void setBadgeLabel(const std::optional<std::string>& label) override;

 private:
  std::string busAddress_;
  GDBusConnection* own_ = nullptr;  // the connection to `busAddress_`, made on first use
};

}  // namespace postvine::gtk
