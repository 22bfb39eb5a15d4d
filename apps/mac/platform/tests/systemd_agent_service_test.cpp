// The bridge agent's systemd user unit, with a scripted program in systemctl's place: the argument
// vectors of every operation, how exit statuses and answers map to the agent's state, and the
// unit file a path with awkward characters gives.
#include "apps/mac/platform/systemd_agent_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "apps/mac/core/bridge_agent.hpp"
#include "apps/mac/core/setup_bridge_agent.hpp"
#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/platform/tests/await_on_loop.hpp"
#include "testing/fakeprogram/fake_program.hpp"

namespace postvine::gtk {
namespace {

using Args = std::vector<std::string>;
const std::string kUnit = "app.tolvex.postvine.agent.service";

class SystemdAgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pvsystemd-XXXXXX";
    root = mkdtemp(tmpl);
    program = root / "Resources/bridge/Postvine Bridge";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    chmod(program.c_str(), 0755);
    service = std::make_unique<SystemdAgentService>(SystemdAgentService::Settings{
        systemctl.path(), kUnit, root / "units", program, [this](const std::string& u) { loginItems.push_back(u); }});
    MainActor::set(&loop);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  template <class T>
  T await(Task<T> task) {
    return awaitOn(loop, std::move(task));
  }

  testing::FakeProgram systemctl{"systemctl"};
  std::filesystem::path root, program;
  std::unique_ptr<SystemdAgentService> service;
  std::vector<std::string> loginItems;
  PollLoop loop;
};

TEST_F(SystemdAgentServiceTest, StatusFromTheUnitFileAndIsEnabled) {
  EXPECT_EQ(service->status(), 0);  // never registered, agent bundled
  EXPECT_TRUE(systemctl.calls().empty());
  ASSERT_TRUE(service->registerAgent());
  struct Case {
    const char* answer;
    int status;
  } cases[] = {{"enabled\n", 1}, {"linked\n", 1}, {"masked\n", 2}, {"disabled\n", 0}, {"static\n", 0}, {"", 3}};
  int n = 1;
  for (const auto& c : cases) {
    systemctl.output("is-enabled", c.answer, n++);
    EXPECT_EQ(service->status(), c.status) << c.answer;
  }
  EXPECT_EQ(systemctl.calls().back(), (Args{"--user", "is-enabled", kUnit}));
  std::filesystem::remove(program);
  std::filesystem::remove(root / "units" / kUnit);
  EXPECT_EQ(service->status(), 3);
}

TEST_F(SystemdAgentServiceTest, RegisteringWritesTheUnitAndEnablesIt) {
  ASSERT_TRUE(service->registerAgent());
  EXPECT_EQ(systemctl.calls(), (std::vector<Args>{{"--user", "daemon-reload"}, {"--user", "enable", "--now", kUnit}}));
  std::ifstream unit(root / "units" / kUnit);
  std::stringstream text;
  text << unit.rdbuf();
  EXPECT_NE(text.str().find("ExecStart=\"" + program.string() + "\"\n"), std::string::npos) << text.str();

  systemctl.answer("enable", 1, 2);
  auto refused = service->registerAgent();
  ASSERT_FALSE(refused);
  ASSERT_TRUE(pv::as<AgentServiceError>(refused.error()));
  EXPECT_EQ(pv::as<AgentServiceError>(refused.error())->code, 1);
}

TEST_F(SystemdAgentServiceTest, ExecStartIsQuotedForSystemd) {
  EXPECT_NE(SystemdAgentService::unitText("/a b/50% \"x\"\\$HOME").find(R"(ExecStart="/a b/50%% \"x\"\\$$HOME")"),
            std::string::npos);
}

TEST_F(SystemdAgentServiceTest, VerbsAndUnregistration) {
  systemctl.answer("is-active", 3);
  systemctl.answer("restart", 0);
  systemctl.answer("restart", 5, 2);
  EXPECT_EQ(await(service->control(AgentVerb::print)), 3);
  EXPECT_EQ(await(service->control(AgentVerb::kickstart)), 0);
  EXPECT_EQ(await(service->control(AgentVerb::kickstart)), 5);
  EXPECT_EQ(await(service->control(AgentVerb::bootout)), 0);
  EXPECT_EQ(await(service->control(AgentVerb::bootstrap)), 0);
  ASSERT_TRUE(service->registerAgent());
  EXPECT_TRUE(await(service->unregisterAgent()));
  EXPECT_FALSE(std::filesystem::exists(root / "units" / kUnit));
  EXPECT_EQ(systemctl.calls(), (std::vector<Args>{{"--user", "is-active", "--quiet", kUnit},
                                                  {"--user", "restart", kUnit},
                                                  {"--user", "restart", kUnit},
                                                  {"--user", "stop", kUnit},
                                                  {"--user", "start", kUnit},
                                                  {"--user", "daemon-reload"},
                                                  {"--user", "enable", "--now", kUnit},
                                                  {"--user", "disable", "--now", kUnit},
                                                  {"--user", "daemon-reload"}}));
  // The same commands for the update's swap, which runs them after the application has ended.
  EXPECT_EQ(service->command(AgentVerb::print), (Args{systemctl.path(), "--user", "is-active", "--quiet", kUnit}));
  EXPECT_EQ(service->command(AgentVerb::kickstart), (Args{systemctl.path(), "--user", "restart", kUnit}));
}

// The whole upkeep on the real back end: not loaded, registered on the second try, masked until
// the user unmasks it at the third check.
TEST_F(SystemdAgentServiceTest, EnsureRunningThroughSystemctl) {
  UserDefaults defaults(root / "defaults.json");
  BridgeAgent::setEnvironment({service.get(), &defaults, nullptr, program, (root / "control.sock").string()});
  ManualClock clock;
  PollLoop virtualMain(clock);
  MainActor::set(&virtualMain);
  systemctl.answer("is-active", 3);
  systemctl.answer("enable", 1, 1);
  systemctl.answer("enable", 1, 2);
  systemctl.output("is-enabled", "masked\n");  // both refusals leave it masked: awaiting the user
  systemctl.output("is-enabled", "enabled\n", 5);
  std::optional<pv::Status> out;
  spawn<pv::Status>(virtualMain, [] { return SetupBridgeAgent::ensureRunning(); }, [&](pv::Status s) { out = s; });
  for (int i = 0; i < 20 && !out; ++i) {
    virtualMain.runUntil([&] { return out.has_value(); }, std::chrono::milliseconds(200));
    clock.advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(out);
  EXPECT_TRUE(*out);
  EXPECT_EQ(loginItems, std::vector<std::string>{kUnit});
  auto calls = systemctl.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Args{"--user", "enable", "--now", kUnit}), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Args{"--user", "disable", "--now", kUnit}), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Args{"--user", "is-enabled", kUnit}), 5);
  MainActor::set(&loop);
}

}  // namespace
}  // namespace postvine::gtk
