// A recording fake of the bridge agent's service manager: the status it reports, scripted
// registration refusals and control exit statuses, and every call in order.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apps/mac/core/agent_service.hpp"

namespace postvine::fakes {

class RecordingAgentService : public AgentService {
 public:
  int frameworkStatus = 0;
  // Each registration takes the next entry: a refusal code, or none for success. Empty: success.
  std::deque<std::optional<long>> registerOutcomes;
  // The framework's status after a registration; unchanged when not set.
  std::optional<int> statusAfterRegister;
  std::map<AgentVerb, int> controlStatus;  // default 0
  std::vector<std::string> calls;          // "status", "register", "unregister", "openLoginItems", "control print", …
  std::function<void()> onStatus;          // runs at every status read (a test's clock of polls)

  int status() override {
    calls.push_back("status");
    if (onStatus) onStatus();
    return frameworkStatus;
  }
  pv::Status registerAgent() override {
    calls.push_back("register");
    std::optional<long> refusal;
    if (!registerOutcomes.empty()) {
      refusal = registerOutcomes.front();
      registerOutcomes.pop_front();
    }
    if (statusAfterRegister) frameworkStatus = *statusAfterRegister;
    if (refusal) return pv::fail(pv::Error::withPayload("refused", AgentServiceError{*refusal}));
    return {};
  }
  Task<pv::Status> unregisterAgent() override {
    calls.push_back("unregister");
    co_return pv::fail("unregistration refused");
  }
  void openLoginItems() override { calls.push_back("openLoginItems"); }
  Task<int> control(AgentVerb verb) override {
    static const char* names[] = {"print", "kickstart", "bootout", "bootstrap"};
    calls.push_back(std::string("control ") + names[static_cast<int>(verb)]);
    auto it = controlStatus.find(verb);
    co_return it == controlStatus.end() ? 0 : it->second;
  }
  size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
};

}  // namespace postvine::fakes
