// The bridge agent's registration, restart and status summary, and its upkeep (ensureRunning,
// isLoaded, kick), over the recording service manager and the fake agent on a real socket.
#include "apps/mac/core/bridge_agent.hpp"

#include <sys/stat.h>

#include <fstream>

#include "apps/mac/core/setup_bridge_agent.hpp"
#include "apps/mac/core/tests/app_fixture.hpp"
#include "apps/mac/platform/fakes/agent_service.hpp"

namespace postvine {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;

// Tests the bridge agent's registration, restart, status and upkeep by scripting the recording
// service manager and then checking both the outcome and the calls it received. Plain tests use
// `await`, which spawns a task on the fixture's real-time loop and runs that loop until the value
// arrives. The upkeep tests make a second loop, on a manual clock, the main actor and step it
// through `run`, so a wait of minutes passes instantly. The environment holds a pointer to
// `service`, so tests reset the fake by assigning to it in place and script it again afterwards.
template <class T>
T await(PollLoop& loop, Task<T> task) {
  std::optional<T> out;
  // A std::function must be copyable and a Task can only be moved, so the factory refers to the
  // local task and moves it out when called. It is called once, while this function is still
  // running the loop.
  spawn<T>(loop, [&task]() mutable { return std::move(task); }, [&](T v) { out = std::move(v); });
  EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }, std::chrono::seconds(10)));
  return std::move(*out);
}

class BridgeAgentTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    program = std::filesystem::path(root) / "Postvine Bridge";
    std::ofstream(program) << "#!/bin/sh\n";
    // Registration requires an executable program; RegisterOutcomes takes this permission away to
    // get "bridge_missing".
    chmod(program.c_str(), 0755);
    BridgeAgent::setEnvironment({&service, defaults.get(), socket.get(), program, socketPath});
  }
  // Goes through the same mapping as the bridge's replies, so tests compare the code and message a
  // page would see.
  std::pair<std::string, std::string> failure(const pv::Error& e) {
    auto n = pageError(e, "test");
    return {n.code, n.message};
  }
  std::filesystem::path program;
  fakes::RecordingAgentService service;
};

TEST_F(BridgeAgentTest, StatusAsksNothingWhenNoAgentCanBeThere) {
  Dict s = await(main, BridgeAgent::status());
  // With neither a socket file nor a registered service, the answer still has all its keys, with
  // Null for what is unknown.
  EXPECT_EQ(s, (Dict{{"reachable", false}, {"running", false}, {"state", Null{}}, {"error", Null{}},
                     {"version", Null{}}, {"upSince", Null{}}, {"lastHeartbeat", Null{}}, {"agent", "notRegistered"}}));
  EXPECT_EQ(agent->acceptedCount(), 0u);
}

TEST_F(BridgeAgentTest, StatusCopiesTheFiveMembersAndReadsRunningStrictly) {
  // Only a real boolean counts as running, so the text "true" reads as false. The extra "mode" is
  // not copied, and the absent "lastHeartbeat" becomes Null just like the null "version".
  agent->script("status", FakeAgent::result(R"({"running":"true","state":"ok","version":null,"upSince":17,"mode":"setup"})"));
  agent->start();  // the socket file alone makes the agent worth asking, whatever the framework says
  // A status number without a meaning of its own reads as "notFound".
  service.frameworkStatus = 7;
  Dict s = await(main, BridgeAgent::status());
  EXPECT_EQ(s, (Dict{{"reachable", true}, {"running", false}, {"state", "ok"}, {"error", Null{}},
                     {"version", Null{}}, {"upSince", 17}, {"lastHeartbeat", Null{}}, {"agent", "notFound"}}));
  auto sent = requestsFor("status");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].paramsJson, "{}");

  // An agent that answers with an error counts as unreachable, and nothing of the earlier "ok"
  // answer is kept.
  agent->script("status", FakeAgent::error("busy", "Busy."));
  s = await(main, BridgeAgent::status());
  EXPECT_EQ(s["reachable"], Any(false));
  EXPECT_EQ(s["state"], Any(Null{}));
}

TEST_F(BridgeAgentTest, RestartByState) {
  agent->start();
  struct Case {
    const char* name;
    int status;
    bool bridgeMode;
    int kickstart;
    std::pair<std::string, std::string> error;  // empty: success
    std::vector<std::string> calls;             // service calls other than status reads
  } cases[] = {
      {"enabled, kickstart works", 1, false, 0, {}, {"control kickstart"}},
      {"enabled, kickstart fails", 1, false, 3, {"bridge_restart_failed", "The bridge didn\u2019t restart."}, {"control kickstart"}},
      {"awaiting approval", 2, false, 0, {"needs_approval", "Allow Postvine in System Settings \u2192 Login Items."}, {"openLoginItems"}},
      {"not the bridge", 0, false, 0, {"not_bridge", "This Mac isn\u2019t the bridge."}, {}},
      {"bridge mode, unregistered", 0, true, 0, {}, {"register"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the calls and scripted results of the previous case, so it must come before the
    // settings below.
    service = {};
    service.frameworkStatus = c.status;
    service.controlStatus[AgentVerb::kickstart] = c.kickstart;
    // Written in each case, false included, because the stored setting would otherwise carry over
    // from the case before.
    ASSERT_TRUE(defaults->set(BridgeAgent::bridgeModeKey, c.bridgeMode));
    // Connected before the restart, so a reset shows as a new connection.
    ASSERT_TRUE(await(main, socket->call("status")));
    // Taken after a completed call, so the connection in use is already part of the count.
    size_t accepted = agent->acceptedCount();
    auto st = await(main, BridgeAgent::restart());
    if (c.error.first.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(failure(st.error()), c.error);
    }
    std::vector<std::string> calls;
    // How often the status is read is not part of the contract, so those calls are left out of the
    // comparison.
    for (auto& call : service.calls)
      if (call != "status") calls.push_back(call);
    EXPECT_EQ(calls, c.calls);
    // A dropped connection shows only when the next call has to open a new one.
    ASSERT_TRUE(await(main, socket->call("status")));
    // Only a successful kickstart resets the socket: the first case expects one more connection,
    // while the other four, the fresh registration among them, go on using the old one.
    bool reset = c.status == 1 && c.kickstart == 0;
    EXPECT_EQ(agent->acceptedCount(), accepted + (reset ? 1 : 0));
  }
}

TEST_F(BridgeAgentTest, RegisterOutcomes) {
  // A refusal while approval is awaited is no error; Login Items opens.
  service.registerOutcomes = {12};
  // This status after the attempt is what turns refusal 12 into success; in the next part -67
  // comes without it and is an error.
  service.statusAfterRegister = 2;
  auto r = BridgeAgent::registerAgent();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, BridgeAgent::State::requiresApproval);
  EXPECT_EQ(service.count("openLoginItems"), 1u);
  EXPECT_TRUE(BridgeAgent::bridgeMode());

  service = {};
  service.registerOutcomes = {-67};
  r = BridgeAgent::registerAgent();
  ASSERT_FALSE(r);
  EXPECT_EQ(failure(r.error()), std::make_pair(std::string("bridge_register_failed"), std::string("macOS didn\u2019t let the bridge start.")));
  EXPECT_NE(std::find(logs.begin(), logs.end(), "bridge: agent register failed: -67"), logs.end());
  // A failed registration leaves the bridge mode setting on.
  EXPECT_TRUE(defaults->boolValue(BridgeAgent::bridgeModeKey));

  ASSERT_TRUE(defaults->remove(BridgeAgent::bridgeModeKey));
  // Replaces all permissions, so the execute bit is gone. Registration then stops before it
  // reaches the service manager and before it stores the setting.
  std::filesystem::permissions(program, std::filesystem::perms::owner_read);
  service = {};
  r = BridgeAgent::registerAgent();
  ASSERT_FALSE(r);
  EXPECT_EQ(failure(r.error()).first, "bridge_missing");
  EXPECT_FALSE(defaults->value(BridgeAgent::bridgeModeKey).has_value());
  EXPECT_EQ(service.count("register"), 0u);
}

TEST_F(BridgeAgentTest, BridgeModeFollowsTheSettingOrAnAgentThatIsOrWillBeEnabled) {
  // No setting is stored yet, so the service status alone decides: 1 and 2 count as bridge mode,
  // while 0, 3 and the unknown 9 do not.
  for (auto [status, expected] : {std::pair{0, false}, {1, true}, {2, true}, {3, false}, {9, false}}) {
    service.frameworkStatus = status;
    EXPECT_EQ(BridgeAgent::bridgeMode(), expected) << status;
  }
  BridgeAgent::setBridgeMode(true);
  service.frameworkStatus = 0;
  EXPECT_TRUE(BridgeAgent::bridgeMode());
}

// The approval wait runs on virtual time: the main actor's loop reads a clock that only moves on
// `advance`.
class EnsureRunningTest : public BridgeAgentTest {
 protected:
  void SetUp() override {
    BridgeAgentTest::SetUp();
    // Must follow the base SetUp, which makes the real-time loop the main actor. The control
    // socket's queue keeps running on real time.
    MainActor::set(&virtualMain);
  }
  // Runs the task, moving virtual time on one poll at a time; answers its outcome and the polls.
  std::pair<pv::Status, int> run(Task<pv::Status> task, int approveAtPoll = -1, int cancelAtPoll = -1) {
    std::optional<pv::Status> out;
    CancelToken token;
    spawn<pv::Status>(virtualMain, [&task]() mutable { return std::move(task); }, [&](pv::Status s) { out = s; });
    int polls = 0;
    // Runs the task up to its first wait, so one that never waits ends with 0 polls.
    virtualMain.runUntilIdle();
    // The bound lies above the 600 polls of the approval wait, so a task that never ends gives a
    // failure instead of a hang.
    while (!out && polls < 1000) {
      ++polls;
      // The change is made before the clock moves, so the poll of that number already sees it:
      // approval at 5 ends the run with `polls` at 5. The default -1 never matches, as counting
      // starts at 1.
      if (polls == approveAtPoll) service.frameworkStatus = 1;
      if (polls == cancelAtPoll) cancel.cancel();
      clock.advance(1s);
      virtualMain.runUntilIdle();
    }
    return {out.value_or(pv::fail("never ended")), polls};
  }
  ManualClock clock;
  // Built from `clock`, which therefore has to be declared before it.
  PollLoop virtualMain{clock};
  // Copies of a token share one state and cancelling cannot be undone, so a test can use this for
  // only one cancelled run.
  CancelToken cancel;
};

TEST_F(EnsureRunningTest, ALoadedAgentIsLeftAlone) {
  // The agent still awaits approval here, but the fake's untouched print status says it is loaded,
  // and that is enough to skip both registration and waiting. Bridge mode is stored all the same.
  service.frameworkStatus = 2;
  int approvals = 0;
  auto [st, polls] = run(SetupBridgeAgent::ensureRunning([&] { ++approvals; }));
  EXPECT_TRUE(st);
  EXPECT_EQ(polls, 0);
  EXPECT_EQ(approvals, 0);
  EXPECT_EQ(service.count("register"), 0u);
  EXPECT_TRUE(defaults->boolValue(BridgeAgent::bridgeModeKey));
}

TEST_F(EnsureRunningTest, AFailedRegistrationIsRetriedOnceAfterAnUnregistration) {
  // A print status other than 0 means not loaded, which makes ensureRunning register the agent.
  service.controlStatus[AgentVerb::print] = 113;
  // One entry per attempt: the first fails with 5 and the empty one succeeds.
  service.registerOutcomes = {5, std::nullopt};
  service.statusAfterRegister = 1;
  auto [st, polls] = run(SetupBridgeAgent::ensureRunning());
  EXPECT_TRUE(st);
  EXPECT_EQ(service.count("register"), 2u);
  EXPECT_EQ(service.count("unregister"), 1u);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "bridge: agent register failed (5); retrying"), 1);

  service = {};
  service.controlStatus[AgentVerb::print] = 113;
  // The second failure is final: two registrations, no third, and a page error without the number.
  service.registerOutcomes = {5, 6};
  std::tie(st, polls) = run(SetupBridgeAgent::ensureRunning());
  ASSERT_FALSE(st);
  EXPECT_EQ(failure(st.error()), std::make_pair(std::string("agent_register_failed"), std::string("Postvine couldn't start its bridge.")));
  EXPECT_EQ(service.count("register"), 2u);
}

TEST_F(EnsureRunningTest, ApprovalWaitEndsAtTheApprovingPollOrAfterSixHundred) {
  service.controlStatus[AgentVerb::print] = 113;
  service.statusAfterRegister = 2;
  int approvals = 0;
  auto [st, polls] = run(SetupBridgeAgent::ensureRunning([&] { ++approvals; }), 5);
  EXPECT_TRUE(st);
  EXPECT_EQ(polls, 5);
  // The callback and Login Items are triggered once for the whole wait, not at each poll.
  EXPECT_EQ(approvals, 1);
  EXPECT_EQ(service.count("openLoginItems"), 1u);

  service = {};
  service.controlStatus[AgentVerb::print] = 113;
  service.statusAfterRegister = 2;
  std::tie(st, polls) = run(SetupBridgeAgent::ensureRunning());
  ASSERT_FALSE(st);
  EXPECT_EQ(failure(st.error()), std::make_pair(std::string("agent_needs_approval"), std::string("Turn on Postvine in Login Items.")));
  // One poll per virtual second, so the wait gives up after ten minutes.
  EXPECT_EQ(polls, 600);
  EXPECT_EQ(service.count("openLoginItems"), 1u);

  service = {};
  service.controlStatus[AgentVerb::print] = 113;
  service.statusAfterRegister = 2;
  // Cancelled just before the third second passes. The wait ends at that poll with the
  // cancellation error, not with the one about approval.
  std::tie(st, polls) = run(SetupBridgeAgent::ensureRunning({}, cancel), -1, 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pv::is(st.error(), errCancelled()));
  EXPECT_EQ(polls, 3);
}

TEST_F(EnsureRunningTest, IsLoadedAndKickReadOnlyTheExitStatus) {
  for (int status : {0, 1, -1, 113}) {
    service.controlStatus[AgentVerb::print] = status;
    std::optional<bool> loaded;
    spawn<bool>(virtualMain, [] { return SetupBridgeAgent::isLoaded(); }, [&](bool b) { loaded = b; });
    virtualMain.runUntilIdle();
    EXPECT_EQ(loaded, status == 0) << status;
  }
  // The same exit status makes `restart` fail with "bridge_restart_failed"; `kick` asks once and
  // reports success regardless.
  service.controlStatus[AgentVerb::kickstart] = 3;
  auto [st, polls] = run(SetupBridgeAgent::kick());
  EXPECT_TRUE(st);
  EXPECT_EQ(service.count("control kickstart"), 1u);
}

}  // namespace
}  // namespace postvine
