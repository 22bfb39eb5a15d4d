// The setup road against the fake bridge agent: connecting a source (WhatsApp pairing end to end,
// cancelling, several connects at once), the setup actions' argument checks and parameters, the
// relay of the agent's events, and the setup state with its recovery notice.
#include "apps/mac/core/setup.hpp"

#include "apps/mac/core/app_actions.hpp"
#include "apps/mac/core/tests/app_fixture.hpp"

namespace postvine {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;

class SetupTest : public AppFixture {
 protected:
  // The reset has to come before registerAll: registering again without it adds no second
  // subscription, so a test would otherwise start from what the one before it left behind.
  void SetUp() override {
    AppFixture::SetUp();
    agent->start();
    Setup::resetForTesting();
    // The environment gets bare pointers, so socket and defaults stay owned by the fixture. The
    // features pointer is null here; SetupStateTest sets the environment again with a fake in its
    // place.
    Setup::setEnvironment({socket.get(), defaults.get(), nullptr});
    Setup::registerAll();
  }
};

TEST_F(SetupTest, WhatsAppPairingRoadFromPageToAgentAndBack) {
  // A silent agent leaves the link request open, which is what gives source.cancel below something
  // to stop.
  agent->script("whatsapp.link", FakeAgent::silence());
  post("source.connect", "link", R"({"source":"whatsapp","name":"Kitchen Mac","x":1})");
  ASSERT_TRUE(main.runUntil([&] { return agent->requests().size() == 1; }));
  auto link = requestsFor("whatsapp.link");
  ASSERT_EQ(link.size(), 1u);
  // The source only picks the agent's method and is taken out of the parameters. The other
  // arguments pass on, even one like x that nothing here checks.
  EXPECT_EQ(link[0].paramsJson, R"({"name":"Kitchen Mac","x":1})");

  agent->pushEvent("whatsapp.qr", R"({"code":"2@AbC,def=="})");
  agent->pushEvent("whatsapp.linked", R"({"jid":"15551234567@s.whatsapp.net"})");
  // Pushed events arrive through the socket, so the main loop has to run until both have reached
  // the page.
  ASSERT_TRUE(main.runUntil([&] { return events().size() == 2; }));
  // The script tests window.__pvNative first, so it does nothing on a page that lacks the object.
  // "data" stands before "type" because a Dict is a sorted map.
  EXPECT_EQ(events()[0], R"(window.__pvNative && window.__pvNative.event({"data":{"code":"2@AbC,def=="},"type":"whatsapp.qr"});)");
  EXPECT_EQ(events()[1],
            R"(window.__pvNative && window.__pvNative.event({"data":{"jid":"15551234567@s.whatsapp.net"},"type":"whatsapp.linked"});)");

  post("source.cancel", "stop", R"({"source":"whatsapp"})");
  // One cancel settles two calls: its own reply says that something was stopped, and the waiting
  // connect fails with "cancelled".
  EXPECT_EQ(reply("stop")->at("result"), Any(Dict{{"cancelled", true}}));
  EXPECT_EQ(outcome("link"), std::make_pair(std::string("cancelled"), std::string("Stopped.")));
  ASSERT_TRUE(main.runUntil([&] { return agent->requests().size() == 2; }));
  auto cancels = requestsFor("cancel");
  ASSERT_EQ(cancels.size(), 1u);
  // The agent is told which request to drop by the id of the link request, not by the name of the
  // source.
  EXPECT_EQ(cancels[0].paramsJson, R"({"id":")" + link[0].id + R"("})");

  // With nothing left to stop, cancelling is still a successful reply, with cancelled set to
  // false, and not an error.
  post("source.cancel", "again", R"({"source":"whatsapp"})");
  EXPECT_EQ(reply("again")->at("result"), Any(Dict{{"cancelled", false}}));
}

TEST_F(SetupTest, ConnectsArrivingTogetherLeaveExactlyOneRequestRunning) {
  agent->script("whatsapp.link", FakeAgent::silence());
  // Three connects for one source, numbered in their parameters. A newer one takes the place of
  // the one still waiting, so c1 and c2 end as cancelled while c3 stays open.
  for (int n = 1; n <= 3; ++n) post("source.connect", "c" + std::to_string(n), R"({"source":"whatsapp","n":)" + std::to_string(n) + "}");
  EXPECT_EQ(outcome("c1").first, "cancelled");
  EXPECT_EQ(outcome("c2").first, "cancelled");
  // The wait looks at the last link request and not at a count, since an earlier connect may be
  // called off before its request reaches the agent.
  ASSERT_TRUE(main.runUntil([&] {
    auto links = requestsFor("whatsapp.link");
    return !links.empty() && links.back().paramsJson == R"({"n":3})";
  }));
  // Every request that reached the agent before the third was called off again.
  std::set<std::string> cancelled;
  for (auto& c : requestsFor("cancel")) cancelled.insert(c.paramsJson);
  std::vector<std::string> running;
  // A link request counts as running when no cancel names its id. Only the one with n = 3 may
  // remain.
  for (auto& l : requestsFor("whatsapp.link"))
    if (!cancelled.count(R"({"id":")" + l.id + R"("})")) running.push_back(l.paramsJson);
  EXPECT_EQ(running, std::vector<std::string>{R"({"n":3})"});

  // The third is still current: cancelling it finds it.
  post("source.cancel", "stop", R"({"source":"whatsapp"})");
  EXPECT_EQ(reply("stop")->at("result"), Any(Dict{{"cancelled", true}}));
  EXPECT_EQ(outcome("c3").first, "cancelled");
}

TEST_F(SetupTest, ArgumentChecksFailBeforeAnythingIsSent) {
  // Each row is refused with bad_args and the exact message. A missing argument and one of the
  // wrong kind (7, 42, null) read alike, and names are matched with their case, so "EMAIL" and
  // "Auto" are unknown.
  struct Case {
    const char* action;
    const char* args;
    const char* message;
  } cases[] = {
      {"source.connect", "{}", "Choose a source."},
      {"source.connect", R"({"source":7})", "Choose a source."},
      {"source.connect", R"({"source":"EMAIL"})", "Unknown source."},
      {"source.connect", R"({"source":"email","address":"a@b.c"})", "Enter the address and app password."},
      {"source.connect", R"({"source":"email","address":"a@b.c","appPassword":1})", "Enter the address and app password."},
      {"source.connect", R"({"source":"roam"})", "Paste your Roam token."},
      {"source.cancel", R"({"source":null})", "Choose a source."},
      {"ai.setLevel", R"({"level":"Auto"})", "Unknown AI level."},
      {"ai.setLevel", "{}", "Unknown AI level."},
      {"ai.local", R"({"on":1})", "Missing on."},
      {"pair.approve", R"({"code":""})", "Paste the code from your other device."},
      {"pair.approve", R"({"code":42})", "Paste the code from your other device."},
      {"pair.confirm", R"({"ok":"yes"})", "Missing ok."},
      {"recovery.save", R"({"to":"PDF"})", "Choose where to save the kit."},
      {"perm.request", R"({"kind":"camera"})", "Unknown permission."},
      {"perm.request", "{}", "Unknown permission."},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "a" + std::to_string(n++);
    post(c.action, id, c.args);
    // The action and arguments are added to the failure text, because the generated id alone would
    // not tell which row broke.
    EXPECT_EQ(outcome(id), std::make_pair(std::string("bad_args"), std::string(c.message))) << c.action << " " << c.args;
  }
  // 4097 user-perceived characters, each two code points (a letter and a combining accent).
  std::string code;
  // The three bytes are one visible character, so the code is 4097 characters long in 12291 bytes.
  for (int i = 0; i < 4097; ++i) code += "e\xCC\x81";
  post("pair.approve", "long", R"({"code":")" + code + R"("})");
  EXPECT_EQ(outcome("long").first, "bad_args");
  // The subscription's own connection is the only traffic: no request line at all.
  EXPECT_TRUE(agent->requests().empty());
}

TEST_F(SetupTest, ActionsSendTheirMethodWithTheParametersTheyPassOn) {
  // One character fewer than the code refused in the test above. These 4096 characters are 8192
  // code points and 12288 bytes, so a limit that counted either of those would refuse this code
  // too.
  std::string code4096;
  for (int i = 0; i < 4096; ++i) code4096 += "e\xCC\x81";
  // The expected parameters show what each action lets through. Connects drop the source and the
  // recheck switches but keep unknown keys; ai.setLevel and ai.local send only what they know, so
  // "extra" and a model that is not a text vanish. Empty email fields count as given. A recheck of
  // "yes" is not a boolean and leads to the ordinary setup.
  struct Case {
    const char* action;
    std::string args;
    const char* method;
    std::string params;
  } cases[] = {
      {"source.connect", R"({"source":"email","address":"","appPassword":""})", "email.add", R"({"address":"","appPassword":""})"},
      {"source.connect", R"({"source":"roam","token":"t","keep":[1]})", "roam.add", R"({"keep":[1],"token":"t"})"},
      {"source.connect", R"({"source":"imessage","recheck":true,"recheckFullDisk":false,"y":2})", "imessage.recheckFullDisk", R"({"y":2})"},
      {"source.connect", R"({"source":"imessage","recheck":"yes"})", "imessage.setup", "{}"},
      {"source.counts", "{}", "counts.subscribe", "{}"},
      {"source.counts.stop", R"({"ignored":1})", "counts.unsubscribe", "{}"},
      {"ai.setLevel", R"({"level":"asked","extra":1})", "ai.setLevel", R"({"level":"asked"})"},
      {"ai.local", R"({"on":true,"model":7})", "ai.local", R"({"on":true})"},
      {"ai.local", R"({"on":false,"model":"small"})", "ai.local", R"({"model":"small","on":false})"},
      {"pair.approve", R"({"code":")" + code4096 + R"("})", "pair.approve", R"({"code":")" + code4096 + R"("})"},
      {"pair.confirm", R"({"ok":false})", "pair.confirm", R"({"ok":false})"},
  };
  // Only these two methods need chosen answers, because their replies are compared after the loop:
  // row 4 is source.counts and row 10 is pair.confirm.
  agent->script("counts.subscribe", FakeAgent::result(R"({"subscribed":true})"));
  agent->script("pair.confirm", FakeAgent::error("no_pairing", "Nothing to confirm."));
  size_t n = 0;
  for (const auto& c : cases) {
    std::string id = "p" + std::to_string(n);
    post(c.action, id, c.args);
    auto r = reply(id);
    ASSERT_TRUE(r) << c.action;
    auto sent = agent->requests();
    // Each action must send exactly one request, which makes sent[n] the request of row n. The
    // check is fatal because a shorter list would be read past its end below.
    ASSERT_EQ(sent.size(), n + 1) << c.action;
    EXPECT_EQ(sent[n].method, c.method);
    EXPECT_EQ(sent[n].paramsJson, c.params) << c.action;
    ++n;
  }
  // Replies pass through unchanged, and so do the agent's own errors.
  EXPECT_EQ(reply("p4")->at("result"), Any(Dict{{"subscribed", true}}));
  EXPECT_EQ(outcome("p10"), std::make_pair(std::string("no_pairing"), std::string("Nothing to confirm.")));
}

TEST_F(SetupTest, RelayPassesTheSixEventsInOrderAndNothingElse) {
  // Both ends must see the connection before anything is pushed, or the events could go out with
  // nobody listening.
  ASSERT_TRUE(agent->waitForClients(1));
  ASSERT_TRUE(main.runUntil([&] { return socket->isConnected(); }));
  std::string bytes;
  for (const char* e : {"counts", "whatsapp.qr", "message", "imessage.step", "counts.end", "ai.local.progress",
                        "whatsapp.linked", "status"})
    bytes += std::string(R"({"event":")") + e + R"(","data":{"n":")" + e + "\"}}\n";
  bytes += R"({"event":"counts","data":[1,2]})" "\n";
  // All nine lines go out in one push, so the client also has to split them. "message" and
  // "status" are not relayed, which leaves seven: six named events and the second "counts".
  agent->push(bytes);
  ASSERT_TRUE(main.runUntil([&] { return events().size() == 7; }));
  std::vector<std::string> types;
  // Each script is turned back into its event value first, so the types are compared without the
  // surrounding call.
  for (auto& s : events()) types.push_back(*argString(*delivered(s).value.get<Dict>(), "type"));
  EXPECT_EQ(types, (std::vector<std::string>{"counts", "whatsapp.qr", "imessage.step", "counts.end", "ai.local.progress",
                                              "whatsapp.linked", "counts"}));
  // Data that is not an object arrives as the socket client hands it on.
  EXPECT_EQ(delivered(events()[6]).value.get<Dict>()->at("data"), Any(Dict{{"value", List{1, 2}}}));
}

TEST_F(SetupTest, RegisteringTwiceSubscribesOnce) {
  // SetUp has registered once already, so this is the second time.
  Setup::registerAll();
  ASSERT_TRUE(agent->waitForClients(1));
  ASSERT_TRUE(main.runUntil([&] { return socket->isConnected(); }));
  agent->pushEvent("whatsapp.qr", "{}");
  ASSERT_TRUE(main.runUntil([&] { return !events().empty(); }));
  // The condition never holds, so this simply runs the loop for 100 ms. A duplicate event arriving
  // just after the first would otherwise be missed.
  main.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(SetupTest, TheTableIsFilledInItsFixedOrder) {
  // The application's actions are registered first and the setup actions after a reset, so that
  // registerAll does its work again.
  AppActions::registerActions({});
  Setup::resetForTesting();
  Setup::registerAll();
  const std::vector<std::string> expected = {
      "app.info", "app.setBadge", "app.setWaiting", "app.openAtLogin", "app.update.check", "app.update.rollback",
      "app.showWindow", "app.panel.close", "bridge.status", "bridge.restart", "perm.status", "perm.request",
      "guide.hide", "keepAwake.status", "keepAwake.apply", "keepAwake.show", "setup.moveIn", "setup.state",
      "source.connect", "source.cancel", "source.counts", "source.counts.stop", "ai.setLevel", "ai.local",
      "pair.approve", "pair.confirm", "recovery.save"};
  // Other tests of this program register actions of their own; the product's keep their order.
  std::vector<std::string> seen;
  // Foreign names are skipped, but a product action that is missing, moved or listed twice still
  // breaks the comparison.
  for (auto& name : NativeBridge::registeredActions())
    if (std::find(expected.begin(), expected.end(), name) != expected.end()) seen.push_back(name);
  EXPECT_EQ(seen, expected);
}

// The features fake records when it is asked, into the same log as the agent's "status".
class RecordingFeatures : public SetupFeatures {
 public:
  // Both pointers are borrowed from the fixture and must be set before the first question is
  // asked, since note() uses them unchecked.
  std::mutex* mu;
  std::vector<std::string>* log;
  Task<Dict> permissionStatus() override {
    note("permissions");
    co_return Dict{{"fullDisk", "granted"}};
  }
  Task<Dict> keepAwakeStatus() override {
    note("keepAwake");
    co_return Dict{{"autoLogin", true}};
  }
  // Leaves no note, so the order test sees only the two coroutines and the agent.
  bool moveInNeeded() override { return true; }
  // The agent's scripted "status" answer appends to the same log, so both sides take this lock.
  void note(const char* s) {
    std::lock_guard lk(*mu);
    log->push_back(s);
  }
};

class SetupStateTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    features.mu = &mu;
    features.log = &order;
    // Replaces the environment after the actions were registered, so they must look it up when
    // called to reach these features.
    Setup::setEnvironment({socket.get(), defaults.get(), &features});
  }
  // Without a reply the result is an empty Dict, so a test fails on its comparisons and does not
  // dereference a missing value.
  Dict state() {
    post("setup.state", "s");
    auto r = reply("s");
    return r ? *r->at("result").get<Dict>() : Dict{};
  }
  std::mutex mu;
  std::vector<std::string> order;
  RecordingFeatures features;
};

TEST_F(SetupStateTest, AnUnreachableAgentGivesTheElevenKeysWithTheirDefaults) {
  agent->stop();
  Dict s = state();
  // Three members still carry real answers here, because permissions, keepAwake and moveInNeeded
  // come from the features and not from the agent. The sources default to an empty list, not to
  // null.
  EXPECT_EQ(s, (Dict{{"account", Null{}},
                     {"keepAwake", Dict{{"autoLogin", true}}},
                     {"permissions", Dict{{"fullDisk", "granted"}}},
                     {"sources", List{}},
                     {"aiLevel", Null{}},
                     {"phonePaired", false},
                     {"recoverySaved", false},
                     {"recoveryError", Null{}},
                     {"bridgeReachable", false},
                     {"bridgeRunning", false},
                     {"moveInNeeded", true}}));
}

TEST_F(SetupStateTest, AgentMembersAreCopiedOrReplacedByType) {
  agent->script("status", [this](const FakeAgent::Request&) {
    {
      std::lock_guard lk(mu);
      order.push_back("status");
    }
    // Mixes good members with ones of the wrong kind: the text "yes" is not a boolean and reads as
    // false, and the number 5 is not an error text and reads as null. The agent's "running" comes
    // out as bridgeRunning.
    return FakeAgent::result(
        R"({"account":{"id":"u1"},"sources":null,"aiLevel":"auto","phonePaired":"yes","running":true,)"
        R"("recoverySaved":true,"recoveryError":5,"mode":"setup"})");
  });
  Dict s = state();
  EXPECT_EQ(order, (std::vector<std::string>{"permissions", "keepAwake", "status"}));
  // The same eleven keys as with an unreachable agent; the agent's extra "mode" adds none.
  EXPECT_EQ(s.size(), 11u);
  EXPECT_EQ(s["account"], Any(Dict{{"id", "u1"}}));
  EXPECT_EQ(s["sources"], Any(Null{}));  // present, so passed on as it is
  EXPECT_EQ(s["aiLevel"], Any("auto"));
  EXPECT_EQ(s["phonePaired"], Any(false));
  EXPECT_EQ(s["recoverySaved"], Any(true));
  EXPECT_EQ(s["recoveryError"], Any(Null{}));
  EXPECT_EQ(s["bridgeReachable"], Any(true));
  EXPECT_EQ(s["bridgeRunning"], Any(true));
  EXPECT_FALSE(s.count("mode"));
}

TEST_F(SetupStateTest, RecoveryNoticeIsSentOnlyWhileOwedAndNotBlocked) {
  // The first four columns set the scene: whether the pending flag is stored, whether the agent
  // runs, its status reply, and whether it accepts recovery.saved. The last three are the outcome:
  // the notice sent, the recoverySaved shown to the page, and the flag left behind.
  struct Case {
    const char* name;
    bool pending;
    bool reachable;
    const char* status;
    bool savedSucceeds;
    bool noticeSent, reportsSaved, pendingAfter;
  } cases[] = {
      {"not owed", false, true, R"({"recoverySaved":false})", true, false, false, false},
      {"agent away", true, false, "{}", true, false, false, true},
      {"agent knows", true, true, R"({"recoverySaved":true})", true, false, true, false},
      {"agent reports an error", true, true, R"({"recoverySaved":false,"recoveryError":"disk full"})", true, false, false, true},
      {"notice delivered", true, true, R"({"recoverySaved":false})", true, true, true, false},
      {"notice fails", true, true, R"({})", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The assignment below builds the new agent before it destroys the old one, and both use the
    // same socket path, so the old one is stopped first. A new agent also starts with an empty
    // request list.
    agent->stop();
    agent = std::make_unique<FakeAgent>(socketPath);
    agent->script("status", FakeAgent::result(c.status));
    agent->script("recovery.saved", c.savedSucceeds ? FakeAgent::result("{}") : FakeAgent::error("nope", "No."));
    if (c.reachable) agent->start();
    // Drops the connection to the previous agent, so that this row talks to its own.
    socket->reset();
    if (c.pending) {
      ASSERT_TRUE(defaults->set(Setup::recoveryConfirmPendingKey, true));
    } else {
      ASSERT_TRUE(defaults->remove(Setup::recoveryConfirmPendingKey));
    }
    // Every row posts under the id "s", so the scripts of the row before are cleared, or its reply
    // could be read again.
    page->scripts.clear();
    Dict s = state();
    EXPECT_EQ(requestsFor("recovery.saved").size(), c.noticeSent ? 1u : 0u);
    EXPECT_EQ(s["recoverySaved"], Any(c.reportsSaved));
    // The flag goes only once the agent is known to have the fact. In "notice fails" the notice is
    // sent but refused, so recoverySaved stays false and the flag stays set for a later try.
    EXPECT_EQ(defaults->boolValue(Setup::recoveryConfirmPendingKey), c.pendingAfter);
  }
}

}  // namespace
}  // namespace postvine
