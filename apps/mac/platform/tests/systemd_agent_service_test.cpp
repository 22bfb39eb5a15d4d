// The bridge agent's systemd user unit, with a scripted program in systemctl's place: the argument
// vectors of every operation, how exit statuses and answers map to the agent's state, and the
// unit file a path with awkward characters gives.
#include "apps/mac/platform/systemd_agent_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
    service = make(systemctl.path());
    MainActor::set(&loop);
  }
  std::unique_ptr<SystemdAgentService> make(const std::string& systemctlPath) {
    SystemdAgentService::Settings s{systemctlPath, kUnit, root / "units", program,
                                    [this](const std::string& u) { loginItems.push_back(u); }};
    s.clock = &clock;
    s.firstReadWait = std::chrono::seconds(20);
    return std::make_unique<SystemdAgentService>(s);
  }
  // The state once a read that begins now has answered.
  int freshStatus() {
    clock.advance(std::chrono::seconds(1));
    (void)service->status();
    service->waitForStateRead();
    return service->status();
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  template <class T>
  T await(Task<T> task) {
    return awaitOn(loop, std::move(task));
  }

  testing::FakeProgram systemctl{"systemctl"};
  ManualClock clock;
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
  // The read that registering asked for answers first; each fresh read takes the next answer.
  systemctl.output("is-enabled", cases[0].answer, 1);
  EXPECT_EQ(service->status(), cases[0].status);
  int n = 2;
  for (const auto& c : cases) {
    systemctl.output("is-enabled", c.answer, n++);
    EXPECT_EQ(freshStatus(), c.status) << c.answer;
  }
  EXPECT_EQ(systemctl.calls().back(), (Args{"--user", "is-enabled", kUnit}));
  std::filesystem::remove(program);
  std::filesystem::remove(root / "units" / kUnit);
  EXPECT_EQ(service->status(), 3);
}

// A state read never runs systemctl on the calling thread: with systemctl stuck, every read
// answers the state last read, and the reads that asked for a fresh one share one run of it.
TEST_F(SystemdAgentServiceTest, StateReadsDoNotWaitForSystemctl) {
  std::filesystem::path log = root / "calls", release = root / "release";
  std::filesystem::path stuck = root / "stuck-systemctl";
  {
    std::ofstream(stuck) << "#!/bin/sh\n"
                            "case \"$*\" in *is-enabled*) ;; *) exit 0 ;; esac\n"
                            "n=$(grep -c start '" << log.string() << "' 2>/dev/null)\n"
                            "echo start >> '" << log.string() << "'\n"
                            // the second read waits for the test (at most ten seconds), later ones answer at once
                            "if [ \"$n\" -eq 1 ]; then i=0; while [ ! -e '" << release.string()
                         << "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; fi\n"
                            "if [ \"$n\" -ge 1 ]; then echo masked; else echo enabled; fi\n"
                            "echo end >> '" << log.string() << "'\n";
  }
  chmod(stuck.c_str(), 0755);
  auto lines = [&] {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  service = make(stuck.string());
  ASSERT_TRUE(service->registerAgent());
  EXPECT_EQ(service->status(), 1);  // the first read after registering waits for its answer
  EXPECT_EQ(lines(), (std::vector<std::string>{"start", "end"}));

  clock.advance(std::chrono::seconds(1));
  for (int i = 0; i < 300; ++i) EXPECT_EQ(service->status(), 1);
  // Not one read waited for the stuck run (it may not even have begun).
  auto during = lines();
  EXPECT_EQ(std::count(during.begin(), during.end(), "end"), 1) << "a read waited for systemctl";
  std::ofstream(release).flush();
  service->waitForStateRead();
  EXPECT_EQ(service->status(), 2);
  // 300 stale reads ran systemctl once.
  EXPECT_EQ(lines(), (std::vector<std::string>{"start", "end", "start", "end"}));
}

TEST_F(SystemdAgentServiceTest, RegisteringWritesTheUnitAndEnablesIt) {
  ASSERT_TRUE(service->registerAgent());
  service->waitForStateRead();
  // The state changed: it is read afresh.
  EXPECT_EQ(systemctl.calls(), (std::vector<Args>{{"--user", "daemon-reload"},
                                                  {"--user", "enable", "--now", kUnit},
                                                  {"--user", "is-enabled", kUnit}}));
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
  service->waitForStateRead();
  EXPECT_TRUE(await(service->unregisterAgent()));
  service->waitForStateRead();
  EXPECT_FALSE(std::filesystem::exists(root / "units" / kUnit));
  EXPECT_EQ(systemctl.calls(), (std::vector<Args>{{"--user", "is-active", "--quiet", kUnit},
                                                  {"--user", "restart", kUnit},
                                                  {"--user", "restart", kUnit},
                                                  {"--user", "stop", kUnit},
                                                  {"--user", "start", kUnit},
                                                  {"--user", "daemon-reload"},
                                                  {"--user", "enable", "--now", kUnit},
                                                  {"--user", "is-enabled", kUnit},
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
    service->waitForStateRead();
    clock.advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(out);
  EXPECT_TRUE(*out);
  EXPECT_EQ(loginItems, std::vector<std::string>{kUnit});
  auto calls = systemctl.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Args{"--user", "enable", "--now", kUnit}), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Args{"--user", "disable", "--now", kUnit}), 1);
  // Success came from the read that answered "enabled"; reads ahead of the callers add more.
  EXPECT_GE(std::count(calls.begin(), calls.end(), Args{"--user", "is-enabled", kUnit}), 5);
  MainActor::set(&loop);
}

}  // namespace
}  // namespace postvine::gtk
