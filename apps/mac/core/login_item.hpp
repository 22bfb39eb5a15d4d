// "Open at login" of the application itself, over a platform service (an XDG autostart entry on
// the Linux desktop). The user-defaults key "PVOpenAtLoginChosen" turns true once the user or the
// first-launch default has chosen.
#pragma once

#include <string>

#include "apps/mac/core/user_defaults.hpp"
#include "common/error.hpp"

namespace postvine {

class LoginService {
 public:
  virtual ~LoginService() = default;
  virtual bool isEnabled() = 0;
  // A refusal carries the platform's numeric error code.
  virtual pv::Result<void> setEnabled(bool on, long* errorCode) = 0;
};

class LoginItem {
 public:
  static constexpr const char* chosenKey = "PVOpenAtLoginChosen";
  LoginItem(LoginService& service, UserDefaults& defaults) : service_(service), defaults_(defaults) {}

  bool isOn() { return service_.isEnabled(); }
  // The key is written first, so a refused change also counts as chosen. A refusal is logged and
  // becomes NativeError "login_item_failed".
  pv::Status set(bool on);
  // At first launch of an installed copy (`installedPath`), turn it on; failures are ignored.
  void applyDefaultOnFirstLaunch(bool installedPath);

 private:
  LoginService& service_;
  UserDefaults& defaults_;
};

}  // namespace postvine
