// The operating system's side of the bridge agent: its registration as a per-user login agent
// (what the service-management framework does on the Mac) and launchd's view of the loaded
// service. The desktop back end maps it onto a systemd user unit; tests use a recording fake.
//
// `status` is read on the main actor, often, and must not wait for another process; it answers
// the framework's numeric status: 0 not registered, 1 enabled, 2 requires
// approval, 3 not found; other values read as not found. `control` runs one launchctl-like verb on
// the agent's service in the user's domain and answers the program's exit status (-1 when it could
// not be started).
#pragma once

#include <string>
#include <vector>

#include "apps/mac/core/task.hpp"
#include "common/error.hpp"

namespace postvine {

enum class AgentVerb {
  print,      // succeeds exactly when the service is loaded
  kickstart,  // kill the running agent and start it again ("kickstart -k")
  bootout,    // take the service out of the domain (stops it)
  bootstrap,  // put the service into the domain (starts it)
};

// The numeric code of a refused registration, carried as the error's payload.
struct AgentServiceError {
  long code = 0;
};

class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual int status() = 0;
  // Registers the bundled agent; a refusal carries AgentServiceError.
  virtual pv::Status registerAgent() = 0;
  virtual Task<pv::Status> unregisterAgent() = 0;
  // Sends the user to where login agents are allowed (System Settings › Login Items on the Mac).
  virtual void openLoginItems() = 0;
  virtual Task<int> control(AgentVerb verb) = 0;
  // The program and arguments that run `verb` from outside this process (the update's swap, which
  // runs after the application has ended); empty when there is no such command.
  virtual std::vector<std::string> command(AgentVerb) const { return {}; }
};

}  // namespace postvine
