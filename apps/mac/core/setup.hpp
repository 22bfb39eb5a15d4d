// The page's setup road: the actions that connect message sources through the bridge agent,
// cancel a connect, subscribe to message counts, set the AI level and the local model, approve
// and confirm the pairing of another device and save the recovery kit; the setup state; and the
// relay of the agent's events to the page.
//
// `registerAll` registers, once per process and in this order, the permission actions, keep-awake,
// move-in, then "setup.state", "source.connect", "source.cancel", "source.counts",
// "source.counts.stop", "ai.setLevel", "ai.local", "pair.approve", "pair.confirm",
// "recovery.save", and last subscribes to the relayed events.
//
// One connect per source: a new "source.connect" (or "source.cancel") cancels the one that is
// current and the cancelled one answers ("cancelled", "Stopped."). A connect becomes current when
// it arrives, before it waits for its predecessor to end, so however many arrive at once only the
// last sends its request; the ones it overtook end without reaching the agent, or with a "cancel"
// after their request when it was already written. Main actor only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "apps/mac/core/control_socket.hpp"
#include "apps/mac/core/guide.hpp"
#include "apps/mac/core/recovery_kit.hpp"
#include "apps/mac/core/setup_features.hpp"
#include "apps/mac/core/user_defaults.hpp"

namespace postvine {

class Setup {
 public:
  static constexpr auto longRunningTimeout = std::chrono::seconds(900);
  static constexpr const char* recoveryConfirmPendingKey = RecoveryKit::confirmPendingKey;
  static const std::vector<std::string>& relayedEvents();

  struct Environment {
    ControlSocket* socket = nullptr;
    UserDefaults* defaults = nullptr;
    SetupFeatures* features = nullptr;  // the stand-ins when not given
    RecoveryKit* recovery = nullptr;    // saves the kit (PDF, passwords); the stand-in when not given
    Guide* guide = nullptr;             // the permission guide panel "guide.hide" closes
  };
  static void setEnvironment(Environment env);

  static void registerAll();
  static Task<Dict> state();
  static void relayBridgeEvents();

  // Test-only: forget that registerAll ran, and every connect under way.
  static void resetForTesting();

 private:
  static void registerSetupActions();
};

}  // namespace postvine
