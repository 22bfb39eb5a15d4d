// The page's actions about the application itself and its bridge agent: "app.info",
// "app.setBadge", "app.setWaiting", "app.openAtLogin", "app.update.check", "app.update.rollback",
// "app.showWindow", "app.panel.close", "bridge.status", "bridge.restart", registered in that order.
// The only errors made here are ("bad_args", "count") and ("bad_args", "items"); every other one
// comes from the component the action calls, unchanged.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "apps/mac/core/login_item.hpp"
#include "apps/mac/core/menu_bar.hpp"
#include "apps/mac/core/native_bridge.hpp"

namespace postvine {

// The application's tile in the dock (or launcher): its badge label, none to remove it.
class DockTilePort {
 public:
  virtual ~DockTilePort() = default;
  virtual void setBadgeLabel(const std::optional<std::string>& label) = 0;
};

// What the actions need of the self-updater; a build without one answers "updates_off".
class UpdaterPort {
 public:
  virtual ~UpdaterPort() = default;
  virtual Task<ActionResult> check() = 0;
  // Answers the version rolled back to.
  virtual Task<pv::Result<std::string>> rollback(std::string reason) = 0;
  // Left by the launch after an update or a rollback; none otherwise.
  virtual std::optional<Dict> launchNote() = 0;
};
UpdaterPort& updatesOff();

struct AppActionPorts {
  MenuBar* menuBar = nullptr;
  DockTilePort* dock = nullptr;
  LoginItem* loginItem = nullptr;
  UpdaterPort* updater = nullptr;
  std::function<void(std::optional<std::string>)> showWindow;
  std::function<std::string()> osVersionText;  // the system's own version text
};

// The badge for a count: none up to 0, the number up to 99, "99+" from 100.
std::optional<std::string> badgeLabel(int64_t count);
// The version text as the page shows it: every "Version " taken out.
std::string withoutVersionWord(std::string text);
// "Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-18)": the distribution's name and the kernel.
std::string systemVersionText();

class AppActions {
 public:
  static void registerActions(AppActionPorts ports);
};

}  // namespace postvine
