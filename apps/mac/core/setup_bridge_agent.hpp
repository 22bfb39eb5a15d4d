// Keeps the bridge agent running when a setup step needs it: `ensureRunning` registers it (a
// failed registration is retried once, after an unregistration) and, when the operating system
// wants the user's approval, opens Login Items and checks the approval once per `approvalPoll`
// for `approvalChecks` checks. `kick` restarts the agent, `isLoaded` asks whether the service is
// loaded, `unregister` takes the registration away. Messages use a plain apostrophe.
//
// Works on BridgeAgent's environment; the approval wait sleeps on the main actor's executor, so a
// virtual clock shrinks its ten minutes.
#pragma once

#include <functional>

#include "apps/mac/core/bridge_agent.hpp"
#include "apps/mac/core/task.hpp"

namespace postvine {

class SetupBridgeAgent {
 public:
  struct Settings {
    Duration approvalPoll = std::chrono::seconds(1);
    int approvalChecks = 600;
  };
  static void setSettings(Settings s);

  // Fails with SetupError "agent_register_failed" or "agent_needs_approval", or with
  // errCancelled() when `token` is cancelled during the approval wait.
  static Task<pv::Status> ensureRunning(std::function<void()> onApproval = {},
                                        CancelToken token = CancelToken::none());
  static Task<bool> isLoaded();
  static Task<pv::Status> unregister();
  static Task<pv::Status> kick();
};

}  // namespace postvine
