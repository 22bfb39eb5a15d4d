// The application's view of its bridge agent `Postvine Bridge`: the registration state the
// operating system reports, whether this computer is the bridge, registering and restarting the
// agent, and the status summary that "bridge.status" answers.
//
// Nothing is cached here: the state is asked of the AgentService at every use, whose `status`
// must answer without blocking the main actor (the desktop back end answers the state a thread of
// its own last read, so "app.info" and every other read cost no child process). The one setting is the
// user default "PVBridgeMode", which only ever becomes true. Errors are NativeErrors (typographic
// apostrophes); the agent is asked over the control socket only when it can be there (enabled, a
// connection, or a socket file), so a computer without an agent answers "bridge.status" at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "apps/mac/core/agent_service.hpp"
#include "apps/mac/core/control_socket.hpp"
#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/core/value.hpp"

namespace postvine {

class BridgeAgent {
 public:
  static constexpr const char* label = "app.tolvex.postvine.agent";
  static constexpr const char* plistName = "app.tolvex.postvine.agent.plist";
  static constexpr const char* bridgeModeKey = "PVBridgeMode";

  enum class State { enabled, requiresApproval, notRegistered, notFound };
  static std::string rawValue(State s);
  static std::optional<State> fromRawValue(std::string_view raw);
  static State fromFrameworkStatus(int status);

  // What the agent's operations work on; set once at start-up (tests set fakes).
  struct Environment {
    AgentService* service = nullptr;
    UserDefaults* defaults = nullptr;
    ControlSocket* socket = nullptr;
    std::filesystem::path bridgeProgram;  // the bundled agent; `isBundled` checks it
    std::string socketPath;               // the control socket's file
  };
  static void setEnvironment(Environment env);
  static const Environment& environment();

  static State state();
  static bool bridgeMode();
  static void setBridgeMode(bool on);
  static bool isBridge() { return state() == State::enabled; }
  static bool isBundled();

  static pv::Result<State> registerAgent();
  static Task<pv::Status> restart();
  static Task<Dict> status();
};

}  // namespace postvine
