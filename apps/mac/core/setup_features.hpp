// The setup pieces that other components bring: privacy permissions and their guide panel,
// keep-awake, move-in and the recovery kit. Setup registers their actions with the argument
// checks and calls them through this port; until a component is built, its stand-in reports what
// a computer without it has and answers its actions with the page's "unknown_action" error.
#pragma once

#include <string>

#include "apps/mac/core/keep_awake.hpp"
#include "apps/mac/core/native_bridge.hpp"
#include "apps/mac/core/permissions.hpp"

namespace postvine {

// The move-in of an older stand-alone install (apps/mac/movein).
class MoveInPort {
 public:
  virtual ~MoveInPort() = default;
  virtual bool needed() = 0;
  // {"moved": Bool}, or the move-in's error.
  virtual Task<ActionResult> moveIn() = 0;
};

class SetupFeatures {
 public:
  virtual ~SetupFeatures() = default;
  // Set once at start-up and kept for the process; the permission and keep-awake actions answer
  // through them, and as stand-ins while they are not set.
  Permissions* permissions = nullptr;
  KeepAwakeSystem* keepAwake = nullptr;
  MoveInPort* moveInPort = nullptr;

  // {"fullDisk", "accessibility", "contacts", "automation"} → "granted", "denied" or "notAsked".
  virtual Task<Dict> permissionStatus();
  // `kind` is one of the four raw values; `forBlueBubbles` when the page asked for BlueBubbles.
  virtual Task<ActionResult> requestPermission(std::string kind, bool forBlueBubbles);
  virtual void hideGuide() {}
  // {"neverSleep", "restartAfterPower", "autoLogin", "autoLoginBlocked"} as booleans.
  virtual Task<Dict> keepAwakeStatus();
  virtual Task<ActionResult> applyKeepAwake();
  virtual Task<ActionResult> showKeepAwake();
  virtual bool moveInNeeded() { return moveInPort && moveInPort->needed(); }
  virtual Task<ActionResult> moveIn();
  virtual Task<ActionResult> saveRecoveryPDF();
  virtual Task<ActionResult> shareRecoveryKit();

  static SetupFeatures& standIns();
};

}  // namespace postvine
