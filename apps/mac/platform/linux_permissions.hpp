// The privacy permissions on Linux. Only the Full Disk Access probe has a counterpart: it opens
// the protected files under the home folder for reading as on the Mac, so it answers whether the
// message stores are readable. Linux gates neither accessibility, Contacts nor control of Messages
// through Apple events, so those read as granted and asking for them prompts for nothing.
#pragma once

#include <functional>

#include "apps/mac/core/permissions.hpp"

namespace postvine::gtk {

class LinuxPermissions : public PermissionSystem {
 public:
  struct Settings {
    std::string home;  // $HOME, else the password database's home folder, when empty
    std::function<void(PermissionGuide)> showGuide;  // opens the pane and the guide; default drops it
    std::function<void()> restartBridgeAgent;
  };
  explicit LinuxPermissions(Settings s) : s_(std::move(s)) {}

  int openForReading(const std::string& path) override;
  std::string homeDirectory() override;
  bool accessibilityTrusted(bool) override { return true; }
  int contactsAuthorization() override { return 3; }
  Task<pv::Status> requestContactsAccess() override { co_return pv::Status{}; }
  Task<int> appleEventPermission(bool) override { co_return kAENoError; }
  Task<bool> launchMessagesQuietly() override { co_return true; }
  void showGuide(PermissionGuide guide) override;
  void restartBridgeAgent() override;

 private:
  Settings s_;
};

}  // namespace postvine::gtk
