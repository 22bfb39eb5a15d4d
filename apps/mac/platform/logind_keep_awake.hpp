// Keep-awake on a systemd desktop. "Never sleep on AC power" is a sleep-and-idle inhibitor that the
// app holds through systemd-logind for as long as it runs (a `systemd-inhibit` child whose who is
// "Postvine", ended when this object goes); the status reads the inhibitors logind lists and
// reports "sleep 0" in the AC section exactly when ours blocks sleep. Automatic login reads GDM's
// daemon configuration (AutomaticLoginEnable and AutomaticLogin).
//
// No counterpart, so the answer is the "setting not present" one: restart after a power failure
// and wake on network (firmware settings; no "autorestart" line, read as on), disk encryption
// blocking automatic login (no output, read as off). The inhibitor cannot be cancelled by the user
// the way an administrator prompt can: applying fails only when the holder cannot be started.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "apps/mac/core/keep_awake.hpp"

namespace postvine::gtk {

class LogindKeepAwake : public KeepAwakeSystem {
 public:
  struct Settings {
    std::string systemdInhibit = "/usr/bin/systemd-inhibit";
    std::string holdProgram = "/bin/sleep";  // run with "infinity" under the inhibitor
    std::filesystem::path gdmConfig = "/etc/gdm3/custom.conf";
    // Opens the user settings and shows the guide step; the default drops it.
    std::function<void(AutoLoginGuide)> showGuide;
  };
  explicit LogindKeepAwake(Settings s) : s_(std::move(s)) {}
  ~LogindKeepAwake() override;

  Task<std::string> powerSettings(bool custom) override;
  Task<std::string> fileVaultOutput() override;
  std::optional<std::string> autoLoginUser() override;
  std::string shortUserName() override;
  std::string fullUserName() override;
  Task<ApplyOutcome> applyPowerSettings() override;
  void showAutoLoginGuide(AutoLoginGuide guide) override;

  // Pure: whether `systemd-inhibit --list` output shows our blocking sleep inhibitor.
  static bool holdsSleepInhibitor(std::string_view listing);
  // Pure: the automatic-login user of a GDM configuration text, when enabled.
  static std::optional<std::string> gdmAutoLoginUser(std::string_view config);

 private:
  Settings s_;
  pid_t holder_ = -1;
};

}  // namespace postvine::gtk
