/*
 * Answers setup calls through a port when it is set, and otherwise with a fixed reply. Without a
 * port the status calls return "notAsked" or false values, while the actions fail, so a missing
 * port is never taken for success. The pointers are read on each call, so a port counts from the
 * next call after it is set.
 */
#include "apps/mac/core/setup_features.hpp"

namespace postvine {
namespace {

pv::Error notBuilt(std::string_view action) {
  return NativeError{"unknown_action", "This version of the app doesn\u2019t do " + std::string(action)}.error();
}

}  // namespace

Task<Dict> SetupFeatures::permissionStatus() {
  if (permissions) co_return co_await permissions->statusDict();
  co_return Dict{{"fullDisk", "notAsked"}, {"accessibility", "notAsked"}, {"contacts", "notAsked"},
                 {"automation", "notAsked"}};
}

Task<ActionResult> SetupFeatures::requestPermission(std::string kind, bool forBlueBubbles) {
  auto k = permissionKind(kind);
  // An unknown kind gets the same error as a missing port; the dereference of `k` below relies on
  // this check.
  if (!permissions || !k) co_return pv::fail(notBuilt("perm.request"));
  co_return co_await permissions->request(*k, forBlueBubbles);
}

Task<Dict> SetupFeatures::keepAwakeStatus() {
  if (keepAwake) co_return co_await SetupKeepAwake::status(*keepAwake);
  co_return Dict{{"restartAfterPower", false}, {"autoLogin", false}, {"autoLoginBlocked", false}};
}

Task<ActionResult> SetupFeatures::applyKeepAwake() {
  if (keepAwake) co_return co_await SetupKeepAwake::apply(*keepAwake);
  co_return pv::fail(notBuilt("keepAwake.apply"));
}
Task<ActionResult> SetupFeatures::showKeepAwake() {
  if (keepAwake) co_return co_await SetupKeepAwake::show(*keepAwake);
  co_return pv::fail(notBuilt("keepAwake.show"));
}
Task<ActionResult> SetupFeatures::moveIn() {
  if (moveInPort) co_return co_await moveInPort->moveIn();
  co_return pv::fail(notBuilt("setup.moveIn"));
}
// No port stands behind the recovery kit: both calls fail unless a subclass overrides them.
Task<ActionResult> SetupFeatures::saveRecoveryPDF() { co_return pv::fail(notBuilt("recovery.save")); }
Task<ActionResult> SetupFeatures::shareRecoveryKit() { co_return pv::fail(notBuilt("recovery.save")); }

SetupFeatures& SetupFeatures::standIns() {
  static SetupFeatures s;
  return s;
}

}  // namespace postvine
