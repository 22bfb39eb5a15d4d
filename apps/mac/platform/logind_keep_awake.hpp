// Keep-awake on a systemd desktop. "Never sleep on AC power" is a sleep-and-idle inhibitor that the
// app takes from systemd-logind over D-Bus (org.freedesktop.login1.Manager.Inhibit, who
// "Postvine", mode block) and holds as the descriptor logind hands back: the inhibitor lasts while
// that descriptor is open, so it ends when this object goes and, with the process, however the
// process ends (kill -9 included); the descriptor is close-on-exec, so no child keeps it. Applying
// answers done only once logind has handed the descriptor over; a logind that cannot be reached,
// refuses or answers without a descriptor fails the apply. The status asks logind for its
// inhibitors (ListInhibitors) and reports "sleep 0" in the AC section exactly when one of this
// user's, by "Postvine", blocks sleep. Automatic login reads GDM's daemon configuration
// (AutomaticLoginEnable and AutomaticLogin).
//
// No counterpart, so the answer is the "setting not present" one: restart after a power failure
// and wake on network (firmware settings; no "autorestart" line, read as on), disk encryption
// blocking automatic login (no output, read as off). Inhibit may bring up polkit's authorisation
// prompt: a prompt dismissed (or not authenticated) is the port's "cancelled" answer, nothing
// being changed; polkit's outright refusal and every other failure are "apply_failed". Which of
// the two a refusal was is asked of polkit about the action logind checked for what was sent.
//
// The Mac's power settings outlast the app; an inhibitor does not. So a successful apply records
// the choice in the user defaults ("keepAwake.neverSleep" true), and `restore`, run at every
// start of the app, takes the inhibitor again when the choice is recorded: after a reboot, a
// login, an update's relaunch or a crash the computer stays awake once the app runs, and the
// status (logind's own list) says so. The start-up take never brings up polkit's prompt (a prompt
// at every login was never asked for); when logind refuses it, the status reads "neverSleep"
// false until the user applies again. Removing the key (or the app not running) ends it.
//
// Each D-Bus exchange runs on a thread of its own, on a connection of its own, and the caller
// resumes on the main actor: the main loop never waits for logind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/mac/core/keep_awake.hpp"
#include "apps/mac/core/user_defaults.hpp"

namespace postvine::gtk {

class LogindKeepAwake : public KeepAwakeSystem {
 public:
  struct Settings {
    std::string busAddress;  // logind's bus; empty: the system bus
    std::chrono::milliseconds callTimeout{5000};
    // Inhibit may wait for the user to authorise it (polkit's prompt, as the Mac asks for an
    // administrator), so it gets longer.
    std::chrono::milliseconds inhibitTimeout{std::chrono::minutes(2)};
    std::filesystem::path gdmConfig = "/etc/gdm3/custom.conf";
    // Opens the user settings and shows the guide step; the default drops it.
    std::function<void(AutoLoginGuide)> showGuide;
    // Where an applied choice is kept for the next start; none keeps nothing.
    UserDefaults* defaults = nullptr;
  };
  static constexpr const char* kChoiceKey = "keepAwake.neverSleep";
  explicit LogindKeepAwake(Settings s) : s_(std::move(s)) {}
  ~LogindKeepAwake() override;
  LogindKeepAwake(const LogindKeepAwake&) = delete;
  LogindKeepAwake& operator=(const LogindKeepAwake&) = delete;

  Task<std::string> powerSettings(bool custom) override;
  Task<std::string> fileVaultOutput() override;
  std::optional<std::string> autoLoginUser() override;
  std::string shortUserName() override;
  std::string fullUserName() override;
  Task<ApplyOutcome> applyPowerSettings() override;
  void showAutoLoginGuide(AutoLoginGuide guide) override;
  // At start-up: takes the inhibitor again when an earlier apply was recorded. True when one is
  // held afterwards; false when nothing was recorded or logind refused.
  Task<bool> restore();

  // One entry of logind's ListInhibitors answer.
  struct Inhibitor {
    std::string what, who, why, mode;
    uint32_t uid = 0, pid = 0;
  };
  // Pure: whether `list` holds a blocking sleep inhibitor by "Postvine" of the user `uid`.
  static bool holdsSleepInhibitor(const std::vector<Inhibitor>& list, uid_t uid);
  // Pure: the polkit action that logind checks before it grants an inhibitor of `what` (a colon
  // list of kinds) in `mode`. Several kinds are one action, not each kind's: "sleep:idle" is
  // checked as "org.freedesktop.login1.inhibit-handle-lid-switch".
  static std::string polkitAction(std::string_view what, std::string_view mode);
  // Pure: the automatic-login user of a GDM configuration text, when enabled.
  static std::optional<std::string> gdmAutoLoginUser(std::string_view config);

 private:
  enum class Held { yes, no, dismissed };
  Task<Held> hold(bool interactive);
  Settings s_;
  int held_ = -1;  // the inhibitor's descriptor from logind
};

}  // namespace postvine::gtk
