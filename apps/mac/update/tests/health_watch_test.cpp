// After a relaunch: the launch note, and the bridge watch against the fake agent over a real
// control socket on virtual time. Healthy, offline and rollback endings each remove the health
// record; the heartbeat rule and its time forms are a table.
#include "apps/mac/core/control_socket.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/update/tests/updater_fixture.hpp"
#include "testing/fakeagent/fake_agent.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace postvine::update {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using postvine::testing::FakeAgent;

TEST(HealthRule, HeartbeatsAndTheirForms) {
  const Date since{1'700'000'000};
  struct Case {
    const char* name;
    Dict reply;
    bool healthy;
  } cases[] = {
      {"setup mode", {{"mode", "setup"}}, true},
      {"no account", {{"account", false}, {"lastHeartbeat", 1.0}}, true},
      {"account true, no heartbeat", {{"account", true}}, false},
      {"seconds, 9 s before", {{"lastHeartbeat", int64_t{1'699'999'991}}}, true},
      {"seconds, 11 s before", {{"lastHeartbeat", int64_t{1'699'999'989}}}, false},
      {"milliseconds, 9 s before", {{"lastHeartbeat", 1'699'999'991'000.0}}, true},
      {"milliseconds, 11 s before", {{"lastHeartbeat", int64_t{1'699'999'989'000}}}, false},
      {"ISO, fraction", {{"lastHeartbeat", "2023-11-14T22:13:11.500Z"}}, true},
      {"ISO, no fraction, offset", {{"lastHeartbeat", "2023-11-14T23:13:15+01:00"}}, true},
      {"ISO, 11 s before", {{"lastHeartbeat", "2023-11-14T22:13:09Z"}}, false},
      {"ISO without zone", {{"lastHeartbeat", "2023-11-14T22:13:15"}}, false},
      {"not a time", {{"lastHeartbeat", "soon"}}, false},
      {"a list", {{"lastHeartbeat", List{1'700'000'000.0}}}, false},
      {"mode other than setup", {{"mode", "bridge"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHealthy(c.reply, since), c.healthy) << c.name;
  // The same moment given in seconds or milliseconds.
  Any secs(1'700'000'000.25), ms(1'700'000'000'250.0);
  EXPECT_DOUBLE_EQ(parseTime(&secs)->secondsSince1970, parseTime(&ms)->secondsSince1970);
  Any atLimit(1e12);
  EXPECT_DOUBLE_EQ(parseTime(&atLimit)->secondsSince1970, 1e12);  // not above: seconds
  EXPECT_FALSE(parseTime(nullptr));
}

// A coroutine function, not a lambda: its arguments live in the frame across the suspension.
Task<pv::Result<Dict>> countedStatus(ControlSocket* socket, int* calls, Duration timeout) {
  auto r = co_await socket->call("status", {}, timeout);
  ++*calls;
  co_return r;
}

class HealthWatchTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    MainActor::set(&loop);
    Log::setSink([this](LogLevel, const std::string&, std::string_view m) {
      std::lock_guard<std::mutex> lock(logMu);
      logged.emplace_back(m);
    });
    char tmpl[] = "/tmp/pvhw-XXXXXX";
    sockRoot = ::mkdtemp(tmpl);
    agent = std::make_unique<FakeAgent>(sockRoot + "/bridge/control.sock");
    socket = std::make_unique<ControlSocket>(agent->path(), loop);
    makeBundle(root / "previous" / "Postvine.app", "1.3");
    ASSERT_TRUE(defaults->set("PVUpdateHealthCheck", Dict{{"from", "1.3"}, {"to", "1.4"}, {"notes", "New."}}));
  }
  void TearDown() override {
    socket.reset();
    agent.reset();
    std::filesystem::remove_all(sockRoot);
    Log::setSink({});
    UpdaterFixture::TearDown();
  }
  std::unique_ptr<Updater> watched(std::optional<std::string> feedURL) {
    auto c = config();
    c.feedURL = feedURL;
    c.isBridge = [] { return true; };
    c.bridgeStatus = [this](Duration t) { return countedStatus(socket.get(), &calls, t); };
    auto u = make(std::move(c));
    u->afterLaunch({"/A/Postvine.app/Postvine", "--quiet"});
    return u;
  }
  // Runs the watch: each answered (or failed) "status" call, then its 5-second pause on the clock.
  void runWatch(Updater& u) {
    for (int seen = 0; u.watching();) {
      ASSERT_TRUE(loop.runUntil([&] { return calls > seen || !u.watching(); }, 20s));
      ASSERT_LE(calls, 40) << "the watch outlived its window";
      seen = calls;
      if (u.watching()) clock.advance(5s);
    }
    clock.advance(400ms);  // a rollback's swap
    loop.runUntilIdle();
  }
  void heartbeatSecondsAgo(int seconds) {
    const double at = std::chrono::duration<double>(wallAtStart.time_since_epoch()).count() - seconds;
    agent->script("status", FakeAgent::result(R"({"account":true,"lastHeartbeat":)" + std::to_string(std::llround(at * 1000)) + "}"));
  }
  bool saw(const std::string& line) {
    std::lock_guard<std::mutex> lock(logMu);
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }

  std::string sockRoot;
  std::unique_ptr<FakeAgent> agent;
  std::unique_ptr<ControlSocket> socket;
  int calls = 0;
  std::mutex logMu;
  std::vector<std::string> logged;
};

TEST_F(HealthWatchTest, FreshHeartbeatEndsTheWatch) {
  agent->start();
  heartbeatSecondsAgo(0);
  auto u = watched(server->url("/feed.json"));
  EXPECT_EQ(u->launchNote(), (Dict{{"kind", "updated"}, {"from", "1.3"}, {"to", "1.4"}, {"notes", "New."}}));
  ASSERT_TRUE(defaults->value("PVUpdateHealthCheck"));  // kept while the watch runs
  runWatch(*u);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(saw("bridge healthy after update"));
  EXPECT_FALSE(defaults->value("PVUpdateHealthCheck"));
  EXPECT_TRUE(swaps.empty());
}

TEST_F(HealthWatchTest, SilentAgentIsRolledBackWithoutAskingTheNetwork) {
  // No agent listening: every call fails at once.
  auto u = watched(server->url("/feed.json"));
  runWatch(*u);
  EXPECT_EQ(calls, 24);  // every 5 s for 120 s
  EXPECT_EQ(server->requests(), 0);
  EXPECT_TRUE(saw("bridge not healthy 2 minutes after update; rolling back"));
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps[0].relaunchArgs, (Args{"--rolled-back-from", "1.4", "--quiet"}));
  EXPECT_EQ(skippedNow(), std::set<std::string>{"1.4"});
  EXPECT_FALSE(defaults->value("PVUpdateHealthCheck"));
}

TEST_F(HealthWatchTest, StaleHeartbeatRollsBackOnlyWhenOnline) {
  struct Case {
    const char* name;
    bool online;
  } cases[] = {{"online", true}, {"offline", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    swaps.clear();
    {
      std::lock_guard<std::mutex> lock(logMu);
      logged.clear();
    }
    calls = 0;
    makeBundle(root / "previous" / "Postvine.app", "1.3");
    ASSERT_TRUE(defaults->set("PVUpdateHealthCheck", Dict{{"from", "1.3"}, {"to", "1.4"}}));
    ASSERT_TRUE(defaults->remove("PVUpdateSkipped"));
    agent->start();
    heartbeatSecondsAgo(11);
    // Offline: nothing listens on the discard port of the loopback address.
    auto u = watched(c.online ? server->url("/feed.json") : "https://127.0.0.1:9/feed.json");
    runWatch(*u);
    agent->stop();
    EXPECT_EQ(calls, 24);
    EXPECT_FALSE(defaults->value("PVUpdateHealthCheck"));
    EXPECT_EQ(swaps.size(), c.online ? 1u : 0u);
    EXPECT_EQ(saw("bridge answers but this Mac is offline; keeping the update"), !c.online);
    EXPECT_EQ(skippedNow().count("1.4"), c.online ? 1u : 0u);
  }
}

TEST_F(HealthWatchTest, FailedAutomaticRollbackKeepsTheUpdate) {
  std::filesystem::remove_all(root / "previous");
  auto u = watched(server->url("/feed.json"));
  runWatch(*u);
  EXPECT_TRUE(saw("automatic rollback impossible: no previous version"));
  EXPECT_FALSE(defaults->value("PVUpdateHealthCheck"));
  EXPECT_TRUE(swaps.empty());
}

TEST_F(HealthWatchTest, LaunchNotes) {
  struct Case {
    const char* name;
    Args args;
    std::optional<Dict> record;
    bool bridge;
    std::optional<Dict> note;
    bool recordKept;
    const char* installFailed = "?";  // "installFailed" of info(); "?": absent
  } cases[] = {
      {"rolled back", {"p", "--rolled-back-from", "1.5"}, std::nullopt, true,
       Dict{{"kind", "rolledBack"}, {"from", "1.5"}, {"to", "1.4"}}, false},
      // The swap relaunched the version it was to leave.
      {"rollback did not happen", {"p", "--rolled-back-from", "1.4"}, std::nullopt, false,
       Dict{{"kind", "rollbackFailed"}, {"from", "1.4"}, {"to", "1.4"}}, false},
      {"flag without a version", {"p", "--rolled-back-from"}, std::nullopt, true, std::nullopt, false},
      {"update did not arrive", {"p"}, Dict{{"from", "1.3"}, {"to", "1.5"}}, true, std::nullopt, false, "1.5"},
      {"record without a text to", {"p"}, Dict{{"from", "1.3"}, {"to", 15}}, true, std::nullopt, true},
      {"updated, not the bridge", {"p", "--quiet"}, Dict{{"from", "1.3"}, {"to", "1.4"}, {"notes", 3}}, false,
       Dict{{"kind", "updated"}, {"from", "1.3"}, {"to", "1.4"}, {"notes", ""}}, false},
      {"both: the update's note wins", {"p", "--rolled-back-from", "1.5"}, Dict{{"to", "1.4"}}, false,
       Dict{{"kind", "updated"}, {"from", ""}, {"to", "1.4"}, {"notes", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(defaults->remove("PVUpdateHealthCheck"));
    if (c.record) {
      ASSERT_TRUE(defaults->set("PVUpdateHealthCheck", *c.record));
    }
    auto cfg = config();
    cfg.isBridge = [&] { return c.bridge; };
    auto u = make(std::move(cfg));
    u->afterLaunch(c.args);
    EXPECT_EQ(u->launchNote(), c.note);
    EXPECT_FALSE(u->watching());
    EXPECT_EQ(defaults->value("PVUpdateHealthCheck").has_value(), c.recordKept);
    EXPECT_EQ(field(ActionResult(Any(u->info())), "installFailed"), c.installFailed);
  }
}

// The automatic rollback's swap failed (the exchange answered EIO, say) and relaunched the bad
// version with "--rolled-back-from" naming itself; the rollback had already removed the health
// record. The relaunched application says the rollback failed, watches again, and rolls back
// again while the bridge stays silent.
TEST_F(HealthWatchTest, RollbackThatDidNotHappenIsWatchedAndTriedAgain) {
  ASSERT_TRUE(defaults->remove("PVUpdateHealthCheck"));
  ASSERT_TRUE(defaults->set("PVUpdateSkipped", List{"1.4"}));
  auto c = config();
  c.isBridge = [] { return true; };
  c.bridgeStatus = [this](Duration t) { return countedStatus(socket.get(), &calls, t); };
  auto u = make(std::move(c));
  u->afterLaunch({"p", "--rolled-back-from", "1.4", "--quiet"});
  EXPECT_EQ(u->launchNote(), (Dict{{"kind", "rollbackFailed"}, {"from", "1.4"}, {"to", "1.4"}}));
  EXPECT_TRUE(saw("rollback did not take place; 1.4 still runs"));
  ASSERT_TRUE(u->watching());
  runWatch(*u);
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps[0].relaunchArgs, (Args{"--rolled-back-from", "1.4", "--quiet"}));
}

// The rollback's swap keeps failing: each relaunch runs the version it was to leave. The watch is
// tried once more; after the second failed try no watch rolls back, the page is told the user must
// act (at this launch and the later ones of that version while the bridge stays silent), and that
// is logged once. A launch that finds the bridge on that version healthy forgets the count, as
// does another version running.
TEST_F(HealthWatchTest, RollbackThatKeepsFailingIsTriedTwiceThenLeftToTheUser) {
  ASSERT_TRUE(defaults->remove("PVUpdateHealthCheck"));
  const std::string gaveUp = "rollback from 1.4 failed 2 times; not tried again until the user acts";
  auto launch = [&](const std::string& version, const Args& args) {
    auto c = config();
    c.current = version;
    c.isBridge = [] { return true; };
    c.bridgeStatus = [this](Duration t) { return countedStatus(socket.get(), &calls, t); };
    auto u = make(std::move(c));
    makeBundle(root / "previous" / "Postvine.app", "1.3");  // what the next start puts back
    u->afterLaunch(args);
    return u;
  };
  const Args failed{"p", "--rolled-back-from", "1.4", "--quiet"};
  auto first = launch("1.4", failed);
  ASSERT_TRUE(first->watching());
  runWatch(*first);
  EXPECT_EQ(swaps.size(), 1u);
  EXPECT_EQ(field(ActionResult(Any(first->info())), "needsUser"), "?");
  first.reset();

  for (const auto& args : {failed, failed, Args{"p"}}) {
    SCOPED_TRACE(args.size());
    auto u = launch("1.4", args);
    EXPECT_FALSE(u->watching());
    clock.advance(200s);
    loop.runUntilIdle();
    EXPECT_EQ(swaps.size(), 1u);
    EXPECT_EQ(field(ActionResult(Any(u->info())), "needsUser"), "rollbackFailed");
    if (args.size() > 1) EXPECT_EQ(u->launchNote(), (Dict{{"kind", "rollbackFailed"}, {"from", "1.4"}, {"to", "1.4"}}));
  }
  {
    std::lock_guard<std::mutex> lock(logMu);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), gaveUp), 1);
  }
  agent->start();
  heartbeatSecondsAgo(
      -static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - clockAtStart).count()));
  {
    const int before = calls;
    auto healthy = launch("1.4", {"p"});
    EXPECT_FALSE(healthy->watching());
    ASSERT_TRUE(loop.runUntil([&] { return calls > before; }, 20s));
    loop.runUntilIdle();
    EXPECT_EQ(field(ActionResult(Any(healthy->info())), "needsUser"), "?");
    EXPECT_FALSE(defaults->value("PVUpdateRollbackFailures"));
    EXPECT_TRUE(saw("bridge healthy on 1.4; rollback no longer needs the user"));
  }
  EXPECT_EQ(field(ActionResult(Any(launch("1.4", {"p"})->info())), "needsUser"), "?");
  EXPECT_EQ(swaps.size(), 1u);
  agent->stop();
  ASSERT_TRUE(defaults->set("PVUpdateRollbackFailures", Dict{{"version", "1.4"}, {"failed", int64_t{2}}}));
  auto later = launch("1.5", {"p"});
  EXPECT_EQ(field(ActionResult(Any(later->info())), "needsUser"), "?");
  EXPECT_FALSE(defaults->value("PVUpdateRollbackFailures"));
}

}  // namespace
}  // namespace postvine::update
