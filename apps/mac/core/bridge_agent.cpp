/*
 * Turns the service's numeric status into a state and acts on it to register, restart or describe
 * the bridge agent. The operations work through one process-wide environment, whose service,
 * defaults and socket pointers start out null, so setEnvironment must run before anything that
 * uses them. State is asked for again after a registration attempt because the attempt can change
 * it. Restart falls back to registration when the agent is absent but this computer is meant to be
 * the bridge.
 */
#include "apps/mac/core/bridge_agent.hpp"

#include <unistd.h>

#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_error.hpp"

namespace postvine {
namespace {

BridgeAgent::Environment& env() {
  static BridgeAgent::Environment e;
  return e;
}

pv::Error nativeError(const char* code, const char* message) { return NativeError{code, message}.error(); }

}  // namespace

std::string BridgeAgent::rawValue(State s) {
  switch (s) {
    case State::enabled: return "enabled";
    case State::requiresApproval: return "requiresApproval";
    case State::notRegistered: return "notRegistered";
    case State::notFound: return "notFound";
  }
  return "notFound";
}

// Searches through rawValue, so the two directions cannot drift apart; a new state must be added
// to this list as well.
std::optional<BridgeAgent::State> BridgeAgent::fromRawValue(std::string_view raw) {
  for (State s : {State::enabled, State::requiresApproval, State::notRegistered, State::notFound})
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

BridgeAgent::State BridgeAgent::fromFrameworkStatus(int status) {
  switch (status) {
    case 0: return State::notRegistered;
    case 1: return State::enabled;
    case 2: return State::requiresApproval;
    default: return State::notFound;
  }
}

void BridgeAgent::setEnvironment(Environment e) { env() = std::move(e); }
const BridgeAgent::Environment& BridgeAgent::environment() { return env(); }

BridgeAgent::State BridgeAgent::state() { return fromFrameworkStatus(env().service->status()); }

// Wider than isBridge: an agent still waiting for approval counts, and so does a saved setting
// with no agent registered. The setting is checked first, which spares the status query.
bool BridgeAgent::bridgeMode() {
  if (env().defaults->boolValue(bridgeModeKey)) return true;
  State s = state();
  return s == State::enabled || s == State::requiresApproval;
}

void BridgeAgent::setBridgeMode(bool on) {
  if (auto st = env().defaults->set(bridgeModeKey, on); !st) Log::bridge().error("bridge mode not saved");
}

bool BridgeAgent::isBundled() {
  const auto& p = env().bridgeProgram;
  // The regular-file test is needed because access with X_OK also succeeds for a directory that
  // can be searched.
  return !p.empty() && std::filesystem::is_regular_file(p) && access(p.c_str(), X_OK) == 0;
}

pv::Result<BridgeAgent::State> BridgeAgent::registerAgent() {
  if (!isBundled()) return pv::fail(nativeError("bridge_missing", "This copy of the app was built without the bridge."));
  // Saved before registering and not taken back on a refusal, so a later restart still sees bridge
  // mode and tries again.
  setBridgeMode(true);
  if (state() != State::enabled) {
    if (auto st = env().service->registerAgent(); !st) {
      // A refusal that leaves the agent waiting for approval is not an error: the flow goes on,
      // opens the login items and returns requiresApproval. For other refusals the log shows the
      // service's code, or 0 when the error carries none.
      if (state() != State::requiresApproval) {
        auto code = pv::as<AgentServiceError>(st.error());
        Log::bridge().error("agent register failed: " + std::to_string(code ? code->code : 0));
        return pv::fail(nativeError("bridge_register_failed", "macOS didn\u2019t let the bridge start."));
      }
    }
  }
  if (state() == State::requiresApproval) env().service->openLoginItems();
  Log::bridge().info("agent state: " + rawValue(state()));
  return state();
}

Task<pv::Status> BridgeAgent::restart() {
  switch (state()) {
    case State::enabled: {
      int status = co_await env().service->control(AgentVerb::kickstart);
      if (status != 0) {
        Log::bridge().error("kickstart failed: " + std::to_string(status));
        co_return pv::fail(nativeError("bridge_restart_failed", "The bridge didn\u2019t restart."));
      }
      env().socket->reset();  // the next call connects afresh to the restarted agent
      co_return pv::Status{};
    }
    case State::requiresApproval:
      env().service->openLoginItems();
      co_return pv::fail(nativeError("needs_approval", "Allow Postvine in System Settings \u2192 Login Items."));
    case State::notRegistered:
    case State::notFound:
      if (!bridgeMode()) co_return pv::fail(nativeError("not_bridge", "This Mac isn\u2019t the bridge."));
      // Success means registration went through; the agent may still need the approval that
      // registerAgent sent the user to give.
      if (auto r = registerAgent(); !r) co_return pv::fail(r.error());
      co_return pv::Status{};
  }
  co_return pv::Status{};
}

Task<Dict> BridgeAgent::status() {
  State s = state();
  // Complete from the start, so the page finds the same keys whether or not the agent answers.
  Dict summary{{"reachable", false}, {"running", false},    {"state", Null{}},   {"error", Null{}},
               {"version", Null{}},  {"upSince", Null{}},   {"lastHeartbeat", Null{}}, {"agent", rawValue(s)}};
  std::error_code ec;
  // Gives up only when all three signs are missing. With a leftover socket file the call is still
  // tried, and can hold the answer up for about three seconds.
  if (s != State::enabled && !env().socket->isConnected() && !std::filesystem::exists(env().socketPath, ec))
    co_return summary;
  auto reply = co_await env().socket->call("status", {}, std::chrono::seconds(3));
  // Any failed call, an error reply from the bridge included, leaves "reachable" false.
  if (!reply) co_return summary;
  summary["reachable"] = true;
  auto running = reply->find("running");
  summary["running"] = running != reply->end() && running->second.get<bool>() ? *running->second.get<bool>() : false;
  // Only keys present in the reply replace the nulls, and their values pass through unchecked,
  // unlike "running", which must be a boolean.
  for (const char* key : {"state", "error", "version", "upSince", "lastHeartbeat"})
    if (auto it = reply->find(key); it != reply->end()) summary[key] = it->second;
  co_return summary;
}

}  // namespace postvine
