// The application on the Linux desktop: a single-instance GtkApplication with the main window,
// its web view host, the main menu, the page bridge and the main actor on the GLib main loop.
//
// Start-up follows the application delegate: menu, the menu-bar item, the action table (the
// application's actions, then the setup road, which subscribes to the bridge agent's events),
// window, host, login-item default, launch mode, then early URLs. Test programs register actions
// of their own before `runApplication`.
// A second launch hands its URLs (or a plain activation) to the running copy and exits 0.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace postvine::gtk {

struct AppHooks {
  // Test-only: certificates (PEM) that the web context accepts for the named hosts.
  std::vector<std::pair<std::string, std::string>> trustedCertificates;  // {pem, host}
  // Called on the main thread once start-up has finished, and on each later activation.
  std::function<void()> afterLaunch;
  std::function<void()> onActivate;
};

int runApplication(int argc, char** argv, const AppHooks& hooks = {});

// Saves a PNG of the main window (menu bar and page); false when there is no window to capture.
bool saveWindowScreenshot(const std::string& path);

}  // namespace postvine::gtk
