// The move-in run against the in-process keychain: the events of a whole move-in, every error the
// page can get with the full restore behind it, the resume table, and the guard against a second run.
#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/native_bridge.hpp"
#include "apps/mac/core/setup_features.hpp"
#include "apps/mac/movein/tests/move_in_fixture.hpp"
#include "apps/mac/platform/fakes/menu_bar.hpp"

namespace postvine::movein::test {
namespace {

class RunTest : public MoveInFixture {};

TEST_F(RunTest, AWholeMoveInFromNothing) {
  installOld();
  auto m = makeMoveIn();
  EXPECT_TRUE(m->needed());
  auto r = runMoveIn(*m);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Dict{{"moved", true}}));
  EXPECT_EQ(takeEvents(), successEvents());
  expectMovedIn(keychain);
  EXPECT_FALSE(m->needed());
  // The old agent was stopped and checked, and the application's own agent registered.
  EXPECT_EQ(keychain.launchctlVerbs(), (std::vector<std::string>{"bootout", "print"}));
  EXPECT_EQ(agentService.count("register"), 1u);
  // Every keychain run had the six arguments; only "set" had input, and the old items were
  // reached only through the old helper.
  for (const auto& c : keychain.keychainCalls()) {
    EXPECT_EQ(c.args.size(), 6u);
    EXPECT_EQ(!c.input.empty(), c.verb() == "set");
    EXPECT_EQ(c.program == oldHelperPath().string(), c.service() == kOldService) << c.service();
  }
  bool logged = false;
  for (const auto& l : logs) logged |= l == "app: move-in: old helper " + oldHelperPath().string();
  EXPECT_TRUE(logged);
}

TEST_F(RunTest, NothingToMoveInSendsNoEvent) {
  auto m = makeMoveIn();
  EXPECT_FALSE(m->needed());
  auto r = runMoveIn(*m);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Dict{{"moved", false}}));
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(RunTest, FailuresOfTheFirstStepChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(MoveInFixture&)> arrange;
    const char* code;
  };
  const Case cases[] = {
      {"bundle without its helper", [](MoveInFixture& f) { fs::remove(f.newHelperPath()); }, "bundle_incomplete"},
      {"unreadable agent file", [](MoveInFixture& f) { writeFile(f.oldPlist(), "<plist><dict><key>"); },
       "old_agent_unreadable"},
      {"no helper named", [](MoveInFixture& f) { writeFile(f.oldPlist(), plistXml({})); }, "old_helper_missing"},
      {"a helper writable by others",
       [](MoveInFixture& f) { fs::permissions(f.oldHelperPath(), fs::perms::others_write, fs::perm_options::add); },
       "old_helper_missing"},
      {"a helper in a folder others may write",
       [](MoveInFixture& f) {
         fs::permissions(f.oldHelperPath().parent_path(), fs::perms::others_all, fs::perm_options::add);
       },
       "old_helper_missing"},
      {"a service outside the product's",
       [](MoveInFixture& f) {
         writeFile(f.oldPlist(), plistXml({{"PV_DESKAID", f.oldHelperPath().string()},
                                            {"PV_KEYCHAIN_SERVICE", "com.example.other"}}));
       },
       "old_agent_unreadable"},
      {"the backup service as the old one",
       [](MoveInFixture& f) {
         writeFile(f.oldPlist(), plistXml({{"PV_DESKAID", f.oldHelperPath().string()},
                                            {"PV_KEYCHAIN_SERVICE", SetupMoveIn::backupService}}));
       },
       "old_agent_unreadable"},
      {"unreadable notes",
       [](MoveInFixture& f) { writeFile(f.moveInFolder() / "state.json", R"({"phase":6})"); },
       "move_in_state_unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    installOld();
    const auto before = keychain.snapshot();
    c.arrange(*this);
    const bool hadNotes = fs::exists(moveInFolder() / "state.json");
    auto m = makeMoveIn();
    auto r = runMoveIn(*m);
    EXPECT_EQ(codeOf(r).first, c.code) << codeOf(r).second;
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"find active", "find failed"}));
    EXPECT_EQ(keychain.snapshot(), before);
    EXPECT_EQ(fs::exists(moveInFolder() / "state.json"), hadNotes);
    EXPECT_TRUE(keychain.launchctlVerbs().empty());
  }
}

TEST_F(RunTest, AFailedStepIsNamedAndEverythingIsPutBack) {
  const std::string restored = "Moving in didn't work, so your bridge is back the way it was. Step: ";
  struct Case {
    const char* row;
    std::function<void(RunTest&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"stop", [](RunTest& t) { t.keychain.launchctlStatus["print"] = 0; }, restored + "stop. The old bridge didn't stop."},
      {"stop", [](RunTest& t) { t.keychain.launchctlStatus["print"] = -1; },  // launchctl cannot start
       restored + "stop. The old bridge didn't stop."},
      {"keys",
       [](RunTest& t) {
         t.keychain.fault = [](const Call& c, int) -> std::optional<SetupProcess::Result> {
           if (c.verb() == "set" && c.service() == SetupMoveIn::service && c.account() == "roam-token")
             return SetupProcess::Result{2, {}};
           return std::nullopt;
         };
       },
       restored + "keys. A saved key couldn't be moved."},
      {"remove",
       [](RunTest& t) {
         // The old application on another file system: it cannot be renamed into the move-in folder.
         auto elsewhere = fs::path("/tmp") / ("pvmovein-apps-" + std::to_string(getpid()));
         fs::remove_all(elsewhere);
         fs::create_directories(elsewhere);
         fs::remove_all(t.oldLauncher().parent_path());
         writeFile(elsewhere / "Postvine Bridge.app/Contents/Info.plist", "<plist/>");
         fs::create_directory_symlink(elsewhere, t.oldLauncher().parent_path());
       },
       restored + "remove."},
      {"start", [](RunTest& t) { t.agentService.registerOutcomes = {-1, -1}; },
       restored + "start. Postvine couldn't start its bridge."},
      {"check", [](RunTest& t) { t.neverBeat(); },
       restored + "check. The bridge didn't check in (mode bridge, state starting)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    startOver();
    agentService.registerOutcomes.clear();
    beatNow();
    installOld();
    c.arrange(*this);
    auto m = makeMoveIn();
    auto r = runMoveIn(*m);
    EXPECT_EQ(codeOf(r), (std::pair<std::string, std::string>{"move_in_failed", c.message}));
    auto events = takeEvents();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{std::string(c.row) + " failed", "restore active", "restore done"}));
    keychain.launchctlStatus.clear();
    expectRestored(keychain);
    EXPECT_TRUE(keychain.oldAgentLoaded);
    fs::remove_all(fs::path("/tmp") / ("pvmovein-apps-" + std::to_string(getpid())));
  }
}

// The product finds its own helper in each layout that puts one beside the application: a
// Mac-shaped bundle, `cmake --install`'s one folder, and the build tree (only as a build tree).
TEST_F(RunTest, TheProductFindsItsHelperWhereTheBuildAndTheInstallPutIt) {
  const fs::path tree = home / "layouts";
  struct Case {
    const char* name;
    std::vector<std::string> files;  // executables below the case's folder, CMakeCache.txt a plain file
    const char* appDir;
    const char* found;  // below the case's folder
  };
  const Case cases[] = {
      {"installed", {"lib/postvine/Postvine", "lib/postvine/Postvine Helper"}, "lib/postvine", "lib/postvine/Postvine Helper"},
      {"build tree",
       {"CMakeCache.txt", "apps/mac/Postvine", "services/deskaid/Sources/deskaid/Postvine Helper"},
       "apps/mac",
       "services/deskaid/Sources/deskaid/Postvine Helper"},
      {"bundle first",
       {"app/Postvine", "app/Resources/bridge/Postvine Helper", "app/Postvine Helper"},
       "app",
       "app/Resources/bridge/Postvine Helper"},
      {"a build tree's shape without its cache",
       {"apps/mac/Postvine", "services/deskaid/Sources/deskaid/Postvine Helper"},
       "apps/mac",
       "apps/mac/Resources/bridge/Postvine Helper"},
      {"a helper that cannot run", {"lib/Postvine", "lib/Postvine Helper!"}, "lib", "lib/Resources/bridge/Postvine Helper"},
  };
  for (const auto& c : cases) {
    const fs::path root = tree / c.name;
    for (std::string f : c.files) {
      bool runs = f.back() != '!' && f != "CMakeCache.txt";
      if (f.back() == '!') f.pop_back();
      writeFile(root / f, "#!/bin/sh\nexit 0\n", runs ? kProgramMode : fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(SetupMoveIn::productEnvironment(root / c.appDir, *socket).newDeskaid, root / c.found) << c.name;
  }
  // This build's own tree, as the build lays it out.
  EXPECT_TRUE(fs::equivalent(SetupMoveIn::productEnvironment(POSTVINE_APP_DIR, *socket).newDeskaid, DESKAID_HELPER));
}

// Where there is no launchctl (Linux has none), the old agent can be neither stopped nor loaded
// again: the move-in fails at "stop" with nothing changed, keeps no notes, and says why; the next
// attempt ends the same way. The helper is the one the product finds in this build's tree.
TEST_F(RunTest, WithoutLaunchctlNothingChangesAndTheAnswerSaysWhy) {
  installOld();
  const auto before = keychain.snapshot();
  auto e = environment(nullptr);  // real child programs; the helpers are never run
  e.launchctl = (home / "no/launchctl").string();
  e.newDeskaid = SetupMoveIn::productEnvironment(POSTVINE_APP_DIR, *socket).newDeskaid;
  SetupMoveIn m(e, actor);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = runMoveIn(m);
    EXPECT_EQ(codeOf(r), (std::pair<std::string, std::string>{
                             "move_in_failed",
                             "Moving in didn't work, so your bridge is back the way it was. Step: stop. There's no "
                             "launchctl here to stop the old bridge with."}));
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"find active", "find done", "stop active", "stop failed",
                                                      "restore active", "restore done"}));
    EXPECT_EQ(keychain.snapshot(), before);
    EXPECT_FALSE(fs::exists(moveInFolder()));
    EXPECT_TRUE(fs::exists(oldPlist()));
    EXPECT_TRUE(fs::exists(oldLauncher() / "Contents/Info.plist"));
  }
}

TEST_F(RunTest, UnapprovedAgentKeepsItsOwnErrorAfterTheRestore) {
  installOld();
  agentService.frameworkStatus = 2;  // macOS asks the user to allow it
  auto m = makeMoveIn();
  auto r = runMoveIn(*m);
  EXPECT_EQ(codeOf(r), (std::pair<std::string, std::string>{"agent_needs_approval", "Turn on Postvine in Login Items."}));
  auto events = takeEvents();
  std::vector<std::string> tail(events.end() - 5, events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"start active", "start active needsApproval", "start failed",
                                            "restore active", "restore done"}));
  expectRestored(keychain);
}

TEST_F(RunTest, ASecondMoveInWhileOneRunsIsBusy) {
  installOld();
  neverBeat();
  settings.heartbeatWait = std::chrono::seconds(30);
  auto m = makeMoveIn();
  std::optional<pv::Result<Dict>> first, second;
  spawn<pv::Result<Dict>>(main, [&] { return m->run(main); }, [&](pv::Result<Dict> r) { first = std::move(r); });
  ASSERT_TRUE(main.runUntil([&] {
    std::lock_guard lk(mu);
    return !events.empty() && events.back() == "check active";
  }, std::chrono::seconds(20)));
  spawn<pv::Result<Dict>>(main, [&] { return m->run(main); }, [&](pv::Result<Dict> r) { second = std::move(r); });
  ASSERT_TRUE(main.runUntil([&] { return second.has_value(); }));
  EXPECT_EQ(codeOf(*second), (std::pair<std::string, std::string>{"busy", "Already moving in."}));
  EXPECT_FALSE(first.has_value());
  beatNow();
  ASSERT_TRUE(main.runUntil([&] { return first.has_value(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(*first) << first->error().message();
  expectMovedIn(keychain);
}

// Where a move-in continues, by the phase in its notes.
TEST_F(RunTest, ResumesAtThePhaseOfItsNotes) {
  struct Case {
    Phase phase;
    std::vector<std::string> first;  // the events after "find" up to the first step run
  };
  const Case cases[] = {
      {Phase::found, {"stop active"}},
      {Phase::stopped, {"stop done", "keys active"}},
      {Phase::keysMoved, {"stop done", "keys done", "remove active"}},
      {Phase::removed, {"stop done", "keys done", "remove done", "start active"}},
      {Phase::started, {"stop done", "keys done", "remove done", "start done", "check active"}},
      {Phase::done, {"stop done", "keys done", "remove done", "start done", "check active"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    startOver();
    installOld();
    // The steps before the phase are done already: the keys are in their new items when the
    // key step is behind, the files parked when "remove" is.
    State s;
    s.phase = c.phase;
    s.oldDeskaid = oldHelperPath().string();
    s.oldService = kOldService;
    s.startedAt = Date{1};
    if (c.phase >= Phase::keysMoved) {
      for (const auto& [account, secret] : oldSecrets()) {
        keychain.items.erase({kOldService, account});
        keychain.items[{SetupMoveIn::service, account}] = secret;
        s.accounts[account] = KeyPhase::done;
        s.order.push_back(account);
      }
    }
    ASSERT_TRUE(saveNotes(moveInFolder(), s));
    if (c.phase >= Phase::removed) {
      ASSERT_TRUE((OldFiles{oldPlist(), oldLauncher(), moveInFolder()}.park()));
    }
    auto m = makeMoveIn();
    auto r = runMoveIn(*m);
    ASSERT_TRUE(r) << r.error().message();
    auto events = takeEvents();
    std::vector<std::string> expected{"find active", "find done"};
    expected.insert(expected.end(), c.first.begin(), c.first.end());
    ASSERT_GE(events.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + expected.size()), expected);
    EXPECT_EQ(events.back(), "check done");
    expectMovedIn(keychain);
    // The old agent is not stopped again once "stop" is behind, and no key is read again once
    // the key step is.
    bool stopped = !keychain.launchctlVerbs().empty();
    EXPECT_EQ(stopped, c.phase == Phase::found);
    EXPECT_EQ(keychain.keychainCalls().empty(), c.phase >= Phase::keysMoved);
  }
}

TEST_F(RunTest, CleanUpThatFindsAnUnfinishedAccountFailsTheCheck) {
  installOld();
  State s;
  s.phase = Phase::started;
  s.oldDeskaid = oldHelperPath().string();
  s.oldService = kOldService;
  s.startedAt = Date{1};
  s.accounts["account-key"] = KeyPhase::backedUp;
  s.order = {"account-key"};
  keychain.items[{SetupMoveIn::backupService, "account-key"}] = oldSecrets()["account-key"];
  ASSERT_TRUE(saveNotes(moveInFolder(), s));
  auto m = makeMoveIn();
  auto r = runMoveIn(*m);
  EXPECT_EQ(codeOf(r).second,
            "Moving in didn't work, so your bridge is back the way it was. Step: check. A saved key couldn't be moved.");
  auto events = takeEvents();
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (std::vector<std::string>{"check done", "check failed", "restore active", "restore done"}));
  expectRestored(keychain);
}

// The setup road's "setup.moveIn" and "moveInNeeded" reach the move-in, whose events go to the
// page through the bridge, in order.
TEST_F(RunTest, ThePageActionRunsTheMoveIn) {
  AppConfig::useForTesting({AppConfig::Origin{"app.test", 0}, {}, {}});
  auto page = std::make_shared<fakes::RecordingPage>();
  page->url = "https://app.test/";
  NativeBridge::shared().attach(page);
  auto env = environment(&keychain);
  env.emit = nullptr;
  SetupMoveIn moveIn(env, actor);
  SetupFeatures features;
  features.moveInPort = &moveIn;
  EXPECT_FALSE(features.moveInNeeded());
  installOld();
  EXPECT_TRUE(features.moveInNeeded());

  auto act = [&] {
    std::optional<ActionResult> out;
    spawn<ActionResult>(main, [&] { return features.moveIn(); }, [&](ActionResult r) { out = std::move(r); });
    EXPECT_TRUE(main.runUntil([&] { return out.has_value(); }, std::chrono::seconds(30)));
    main.runUntilIdle();  // the last events queued on the main actor
    return out ? std::move(*out) : ActionResult(pv::fail("did not end"));
  };
  auto moved = act();
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, Any(Dict{{"moved", true}}));
  std::vector<std::string> seen;
  for (const auto& script : page->scripts) {
    auto open = script.find("event(");
    ASSERT_NE(open, std::string::npos) << script;
    auto value = parseJson(std::string_view(script).substr(open + 6, script.size() - open - 8));
    ASSERT_TRUE(value && value->get<Dict>()) << script;
    const Dict& e = *value->get<Dict>();
    EXPECT_EQ(e.at("type"), Any("moveIn.progress"));
    seen.push_back(describe(*e.at("data").get<Dict>()));
  }
  EXPECT_EQ(seen, successEvents());

  // An error reaches the page as its code and message.
  writeFile(moveInFolder() / "state.json", "{}");
  auto failed = act();
  ASSERT_FALSE(failed);
  auto pair = pageError(failed.error(), "setup.moveIn");
  EXPECT_EQ(pair.code, "move_in_state_unreadable");
  EXPECT_EQ(pair.message, "An earlier move didn't finish and its notes can't be read.");
  AppConfig::useForTesting({});
}

}  // namespace
}  // namespace postvine::movein::test
