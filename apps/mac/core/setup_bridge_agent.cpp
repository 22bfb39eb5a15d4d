/*
 * Gets the bridge agent registered by the shortest path that works: nothing if it is loaded, then
 * registration, then a wait for the user's approval. The service is looked up in BridgeAgent's
 * environment on each call, so that environment must hold one beforehand. The approval settings
 * are shared by the whole process.
 */
#include "apps/mac/core/setup_bridge_agent.hpp"

#include "apps/mac/core/log.hpp"
#include "apps/mac/core/setup_error.hpp"
#include "apps/mac/core/sleep.hpp"

namespace postvine {
namespace {

SetupBridgeAgent::Settings& settings() {
  static SetupBridgeAgent::Settings s;
  return s;
}

AgentService& service() { return *BridgeAgent::environment().service; }

constexpr int kEnabled = 1, kRequiresApproval = 2;

}  // namespace

void SetupBridgeAgent::setSettings(Settings s) { settings() = s; }

Task<pv::Status> SetupBridgeAgent::ensureRunning(std::function<void()> onApproval, CancelToken token) {
  BridgeAgent::setBridgeMode(true);
  if (co_await isLoaded()) co_return pv::Status{};
  // A service already waiting for approval skips registration and goes straight to the wait.
  if (service().status() != kRequiresApproval) {
    if (auto first = service().registerAgent(); !first) {
      auto code = pv::as<AgentServiceError>(first.error());
      Log::bridge().error("agent register failed (" + std::to_string(code ? code->code : 0) + "); retrying");
      (void)co_await service().unregisterAgent();
      // A second failure ends the call only if the status isn't "requires approval"; otherwise the
      // wait below takes over.
      if (auto second = service().registerAgent(); !second && service().status() != kRequiresApproval)
        co_return pv::fail(setupError("agent_register_failed", "Postvine couldn't start its bridge."));
    }
  }
  if (service().status() != kRequiresApproval) co_return pv::Status{};
  if (onApproval) onApproval();
  service().openLoginItems();
  // Copied, so a setSettings call during the wait doesn't change a loop under way.
  const Settings s = settings();
  // Each round sleeps before it checks, so an approval is noticed up to one poll late; with 0
  // checks the call fails at once.
  for (int i = 0; i < s.approvalChecks; ++i) {
    if (auto slept = co_await sleepFor(MainActor::executor(), s.approvalPoll, token); !slept)
      co_return pv::fail(slept.error());
    if (service().status() == kEnabled) co_return pv::Status{};
  }
  co_return pv::fail(setupError("agent_needs_approval", "Turn on Postvine in Login Items."));
}

Task<bool> SetupBridgeAgent::isLoaded() { co_return co_await service().control(AgentVerb::print) == 0; }

Task<pv::Status> SetupBridgeAgent::unregister() {
  (void)co_await service().unregisterAgent();
  co_return pv::Status{};
}

Task<pv::Status> SetupBridgeAgent::kick() {
  (void)co_await service().control(AgentVerb::kickstart);
  co_return pv::Status{};
}

}  // namespace postvine
