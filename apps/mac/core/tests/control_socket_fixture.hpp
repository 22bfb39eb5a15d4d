// The fixture of the control-socket tests: a fake agent on a real Unix socket in a private
// folder, and a client whose queue is a hand-run loop on virtual time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/mac/core/control_socket.hpp"
#include "apps/mac/core/log.hpp"
#include "testing/fakeagent/fake_agent.hpp"

namespace postvine {

using namespace std::chrono_literals;
using testing::FakeAgent;
using Kind = ControlFailure::Kind;

struct Outcome {
  std::optional<pv::Result<Any>> r;
  bool done() const { return r.has_value(); }
  std::optional<Kind> kind() const { return r && !*r ? controlFailureKind(r->error()) : std::nullopt; }
};

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pvcs-XXXXXX";
    root = mkdtemp(tmpl);
    path = root + "/bridge/control.sock";
    Log::setSink([](LogLevel, const std::string&, std::string_view) {});
    agent = std::make_unique<FakeAgent>(path);
    agent->start();
    socket = std::make_unique<ControlSocket>(path, loop);
  }
  void TearDown() override {
    socket.reset();
    agent.reset();
    std::filesystem::remove_all(root);
    Log::setSink({});
  }
  std::shared_ptr<Outcome> start(const std::string& method, Dict params = {}, Duration timeout = 30s,
                                 CancelToken token = CancelToken::none()) {
    auto o = std::make_shared<Outcome>();
    socket->callRaw(method, std::move(params), timeout, std::move(token), [o](pv::Result<Any> r) { o->r = std::move(r); });
    return o;
  }
  std::shared_ptr<Outcome> call(const std::string& method, Dict params = {}, Duration timeout = 30s) {
    auto o = start(method, std::move(params), timeout);
    EXPECT_TRUE(loop.runUntil([&] { return o->done(); }));
    return o;
  }
  // Lets the agent's bytes arrive: runs the loop for a while, or until `done` (which is awaited).
  void settle() { loop.runUntil([] { return false; }, 200ms); }
  void settle(const std::function<bool()>& done) { loop.runUntil(done, 5s); }
  bool untilRequests(size_t n) {
    return loop.runUntil([&] { return agent->requests().size() >= n; });
  }
  bool untilClients(size_t n) {
    return loop.runUntil([&] { return agent->clientCount() >= n; });
  }
  std::vector<std::string> methods() {
    std::vector<std::string> m;
    for (auto& r : agent->requests()) m.push_back(r.method);
    return m;
  }

  std::string root, path;
  ManualClock clock;
  PollLoop loop{clock};
  std::unique_ptr<FakeAgent> agent;
  std::unique_ptr<ControlSocket> socket;
};

}  // namespace postvine
