/*
 * Switches opening at login through the platform service and notes in the user defaults that a
 * choice was made, which keeps the first-launch default from overriding it later.
 */
#include "apps/mac/core/login_item.hpp"

#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_error.hpp"

namespace postvine {

pv::Status LoginItem::set(bool on) {
  (void)defaults_.set(chosenKey, true);
  long code = 0;
  if (auto r = service_.setEnabled(on, &code); !r) {
    Log::app().error("open at login change failed: " + std::to_string(code));
    return pv::fail(NativeError{"login_item_failed",
                                "macOS didn\u2019t accept that change. Try in System Settings \u2192 Login Items."}
                        .error());
  }
  return {};
}

void LoginItem::applyDefaultOnFirstLaunch(bool installedPath) {
  // `set` stores the key even when the service refuses, so a failed first attempt is not repeated
  // at the next launch.
  if (defaults_.boolValue(chosenKey) || !installedPath) return;
  (void)set(true);
}

}  // namespace postvine
