// Keep-awake: whether this computer is set up to keep the bridge running (never sleeps on AC
// power, restarts after a power failure, logs this user in automatically, and whether disk
// encryption blocks automatic login), applying the power settings behind one administrator prompt,
// and guiding the user to automatic login.
//
// The status reads the power tool's text output ("pmset -g custom", then "pmset -g" only when the
// AC section has no "autorestart"), the disk-encryption tool's output ("true" when on) and the
// login window's automatic-login user, all through `KeepAwakeSystem`. A system that has no such
// setting reports none: "restartAfterPower" then reads true, "neverSleep" and "autoLogin" false.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apps/mac/core/native_bridge.hpp"
#include "apps/mac/core/task.hpp"

namespace postvine {

// Section name → setting name → value. Settings before the first header sit under "".
using PowerSettings = std::map<std::string, std::map<std::string, std::string>>;

// The automatic-login guide step handed to the guide panel.
struct AutoLoginGuide {
  std::string pane;  // "Users & Groups"
  std::string user;  // the name the user looks for in the list
  std::function<bool()> check;
};

// How applying the power settings ended.
struct ApplyOutcome {
  enum class Kind { done, failed } kind = Kind::done;
  std::optional<int> errorNumber;  // the script error's number; -128 when the user cancelled
};

class KeepAwakeSystem {
 public:
  virtual ~KeepAwakeSystem() = default;
  // The power tool's standard output for `custom` ("-g custom") or the settings in use ("-g");
  // empty when it cannot run.
  virtual Task<std::string> powerSettings(bool custom) = 0;
  // The disk-encryption tool's "isactive" output; empty when it cannot run.
  virtual Task<std::string> fileVaultOutput() = 0;
  // The login window's automatic-login user, when one is set.
  virtual std::optional<std::string> autoLoginUser() = 0;
  virtual std::string shortUserName() = 0;
  virtual std::string fullUserName() = 0;
  // Never sleep on AC power, keep disks up, display sleep after 10 minutes, wake for network,
  // restart after a power failure; one administrator prompt.
  virtual Task<ApplyOutcome> applyPowerSettings() = 0;
  // Opens the Users & Groups settings and shows the guide step beside them.
  virtual void showAutoLoginGuide(AutoLoginGuide guide) = 0;
};

class SetupKeepAwake {
 public:
  // Pure. Lines split at every Unicode line end (LF, VT, FF, CR, NEL, LS, PS); a trimmed line
  // ending in ':' whose raw form does not begin with a space names a section; any other line of
  // two or more words stores its second word under its first, the last such line winning.
  static PowerSettings parsePmset(std::string_view text);

  // {"neverSleep", "restartAfterPower", "autoLogin", "autoLoginBlocked"} as booleans.
  static Task<Dict> status(KeepAwakeSystem& system);
  // Fails with ("cancelled", "Nothing was changed.") or ("apply_failed", "macOS didn't accept the
  // change."); the status afterwards on success.
  static Task<ActionResult> apply(KeepAwakeSystem& system);
  // Shows the automatic-login guide for the current user, then answers the status.
  static Task<ActionResult> show(KeepAwakeSystem& system);
  static bool autoLoginIsThisUser(KeepAwakeSystem& system);
  static bool fileVaultOn(std::string_view output);
};

}  // namespace postvine
