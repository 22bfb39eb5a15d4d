// The bridge agent as a systemd user unit: the desktop's counterpart of a per-user login agent.
//
// Registering writes the unit file "app.tolvex.postvine.agent.service" into the user's unit
// folder (its ExecStart is the bundled agent, quoted and escaped for systemd), reloads the user
// manager and enables and starts the unit; unregistering disables and stops it and removes the
// file. The registration state reads `systemctl --user is-enabled`: enabled (or linked) is
// enabled, masked is awaiting the user's approval (the user unmasks it, as they would allow a
// login item), anything else with our unit file present is not registered; without the file the
// state is not registered when the agent program exists, else not found. launchctl's verbs map to
// is-active (print), restart (kickstart -k), stop (bootout) and start (bootstrap).
//
// The registration state is read often (every "app.info" reads it twice) and on the main actor,
// so it never runs systemctl there: `status` answers the state last read by a thread of the
// service's own, and asks that thread for a fresh read once the answer is older than
// `stateFreshFor` (one read at a time, however many ask). Only a read with no state known yet
// (the first after start-up, or the first after this service registered or unregistered the
// unit, which changes it) waits for the thread's read, at most `firstReadWait`, and then reads as
// "systemctl could not answer". Without our unit file no read is needed at all.
//
// Every program is run through SetupProcess with the configured path, so tests put a scripted
// program in systemctl's place.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "apps/mac/core/executor.hpp"

#include "apps/mac/core/agent_service.hpp"

namespace postvine::gtk {

class SystemdAgentService : public AgentService {
 public:
  struct Settings {
    std::string systemctl = "/usr/bin/systemctl";
    std::string unitName = "app.tolvex.postvine.agent.service";
    std::filesystem::path unitDir;       // ~/.config/systemd/user by default
    std::filesystem::path agentProgram;  // the bundled `Postvine Bridge`
    // Where the user allows the agent; the default logs the command that does it.
    std::function<void(const std::string& unitName)> openLoginItems;
    std::chrono::milliseconds stateFreshFor{1000};
    std::chrono::milliseconds firstReadWait{2000};
    const Clock* clock = nullptr;  // the steady clock unless given
  };
  explicit SystemdAgentService(Settings s);
  ~SystemdAgentService() override;
  SystemdAgentService(const SystemdAgentService&) = delete;
  SystemdAgentService& operator=(const SystemdAgentService&) = delete;
  static std::filesystem::path defaultUnitDir();

  int status() override;
  pv::Status registerAgent() override;
  Task<pv::Status> unregisterAgent() override;
  void openLoginItems() override;
  Task<int> control(AgentVerb verb) override;
  std::vector<std::string> command(AgentVerb verb) const override;

  // The unit file's text for an agent program.
  static std::string unitText(const std::filesystem::path& program);

  // Blocks until no state read is asked for or running, and its answer is in place.
  void waitForStateRead();

 private:
  struct StateReader;
  int run(std::initializer_list<std::string> args);
  std::filesystem::path unitPath() const { return s_.unitDir / s_.unitName; }
  Settings s_;
  std::unique_ptr<StateReader> reader_;
};

}  // namespace postvine::gtk
