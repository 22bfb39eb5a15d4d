// "Open at login" on the Linux desktop: an XDG autostart entry
// ($XDG_CONFIG_HOME or ~/.config)/autostart/<bundle id>.desktop that starts the application with
// "--hidden", the same launch mode a login-item launch gets.
#pragma once

#include <filesystem>
#include <string>

#include "apps/mac/core/login_item.hpp"

namespace postvine::gtk {

class XdgLoginService : public LoginService {
 public:
  XdgLoginService(std::filesystem::path entry, std::string executable);
  static std::filesystem::path defaultEntry(const std::string& bundleID);
  bool isEnabled() override;
  pv::Result<void> setEnabled(bool on, long* errorCode) override;

 private:
  std::filesystem::path entry_;
  std::string executable_;
};

// The Linux counterpart of a copy installed in /Applications: one under /usr or /opt.
bool isInstalledCopy(const std::string& executable);

}  // namespace postvine::gtk
