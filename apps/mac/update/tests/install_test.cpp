// Installing a staged update and going back, with the swap recorded: when the install may happen,
// what the swap is asked to do, the health record, the skipped versions, and that a rollback whose
// swap cannot start keeps the previous version.
#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/native_error.hpp"
#include "apps/mac/update/bundle_move.hpp"
#include "apps/mac/update/tests/scratch_mount.hpp"
#include "apps/mac/update/tests/updater_fixture.hpp"

#include <fstream>
#include <map>

namespace postvine::update {
namespace {

namespace fs = std::filesystem;
using InstallTest = testing::UpdaterFixture;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

TEST_F(InstallTest, WaitsUntilTheApplicationIsNotInUse) {
  auto u = make();
  bool quiet = false, window = true;
  u->canInstallNow = [&] { return quiet; };
  u->windowVisible = [&] { return window; };
  ASSERT_NO_FATAL_FAILURE(stage(*u, R"(,"notes":"Faster.")"));
  ASSERT_EQ(u->state(), State::ready);
  const auto staged = *u->stagedApp();
  loop.runUntilIdle();
  EXPECT_TRUE(swaps.empty());  // in use at staging
  clock.advance(59s);
  loop.runUntilIdle();
  EXPECT_TRUE(swaps.empty());
  quiet = true;
  window = false;
  clock.advance(1s);  // the 60-second retry finds it in the background
  loop.runUntilIdle();
  ASSERT_EQ(swaps.size(), 1u);
  const SwapRequest& r = swaps[0];
  EXPECT_EQ(r.newBundle, staged);
  EXPECT_EQ(r.target, root / "Applications" / "Postvine.app");
  EXPECT_EQ(r.previousDir, root / "previous");
  EXPECT_TRUE(r.keepReplaced);
  EXPECT_EQ(r.relaunchArgs, Args{"--quiet"});
  EXPECT_TRUE(r.hidden);
  EXPECT_EQ(r.pid, ::getpid());
  EXPECT_EQ(r.label, "app.tolvex.postvine.agent");
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(u->state(), State::upToDate);
  EXPECT_FALSE(u->stagedApp());
  EXPECT_EQ(defaults->value("PVUpdateHealthCheck"), Any(Dict{{"from", "1.4"}, {"to", "1.5"}, {"notes", "Faster."}}));
  clock.advance(60s);
  loop.runUntilIdle();
  EXPECT_EQ(swaps.size(), 1u);  // a retry that finds nothing staged stops
  EXPECT_EQ(announced, (Args{"downloading", "ready", "upToDate"}));
}

TEST_F(InstallTest, AtQuitInstallsWithoutRelaunch) {
  auto u = make();
  ASSERT_NO_FATAL_FAILURE(stage(*u));
  u->installAtQuit();
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_FALSE(swaps[0].relaunchArgs);
  EXPECT_FALSE(swaps[0].hidden);
  EXPECT_EQ(terminated, 0);  // quitting already
  EXPECT_EQ(defaults->value("PVUpdateHealthCheck"), Any(Dict{{"from", "1.4"}, {"to", "1.5"}, {"notes", ""}}));
  u->installAtQuit();
  EXPECT_EQ(swaps.size(), 1u);
}

TEST_F(InstallTest, VersionSkippedAfterStagingIsDropped) {
  auto u = make();
  ASSERT_NO_FATAL_FAILURE(stage(*u));
  const auto work = u->stagedApp()->parent_path();
  ASSERT_TRUE(defaults->set("PVUpdateSkipped", List{"1.5"}));
  u->canInstallNow = [] { return true; };
  u->installWhenQuiet();
  EXPECT_TRUE(swaps.empty());
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_EQ(u->state(), State::upToDate);
  EXPECT_FALSE(defaults->value("PVUpdateHealthCheck"));
}

TEST_F(InstallTest, InstallerThatCannotStartKeepsTheApplicationRunning) {
  auto u = make();
  ASSERT_NO_FATAL_FAILURE(stage(*u));
  swapFails = true;
  u->canInstallNow = [] { return true; };
  u->installWhenQuiet();
  EXPECT_EQ(swaps.size(), 1u);
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(u->state(), State::upToDate);
}

class RollbackTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    makeBundle(root / "previous" / "Postvine.app", "1.3");
  }
  pv::Result<std::string> rollback(Updater& u, const std::string& reason) {
    std::optional<pv::Result<std::string>> out;
    spawn<pv::Result<std::string>>(loop, [&] { return u.rollback(reason); }, [&](pv::Result<std::string> r) { out = std::move(r); });
    loop.runUntilIdle();
    return out.value_or(pv::fail("no answer"));
  }
  static std::string code(const pv::Result<std::string>& r) {
    const NativeError* n = r ? nullptr : pv::as<NativeError>(r.error());
    return n ? n->code : "";
  }
  fs::path moved() const { return env.stagingDir / "rollback" / "Postvine.app"; }
};

TEST_F(RollbackTest, ManualAndAutomaticRelaunchArguments) {
  struct Case {
    const char* reason;
    Args relaunch;
  } cases[] = {
      {"manual", {"--rolled-back-from", "1.4"}},
      {"unhealthy bridge", {"--rolled-back-from", "1.4", "--quiet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    swaps.clear();
    terminated = 0;
    std::filesystem::remove_all(env.stagingDir);
    makeBundle(root / "previous" / "Postvine.app", "1.3");
    ASSERT_TRUE(defaults->set("PVUpdateHealthCheck", Dict{{"from", "1.3"}, {"to", "1.4"}}));
    auto u = make();
    auto to = rollback(*u, c.reason);
    ASSERT_TRUE(to) << to.error().message();
    EXPECT_EQ(*to, "1.3");
    EXPECT_EQ(skippedNow(), std::set<std::string>{"1.4"});
    EXPECT_FALSE(defaults->value("PVUpdateHealthCheck"));
    EXPECT_TRUE(std::filesystem::exists(moved() / "Postvine"));
    EXPECT_FALSE(std::filesystem::exists(root / "previous" / "Postvine.app"));
    EXPECT_EQ(code(rollback(*u, "manual")), "no_previous");  // the previous bundle is gone already
    clock.advance(399ms);
    loop.runUntilIdle();
    EXPECT_TRUE(swaps.empty());
    clock.advance(1ms);
    loop.runUntilIdle();
    ASSERT_EQ(swaps.size(), 1u);
    EXPECT_EQ(swaps[0].newBundle, moved());
    EXPECT_FALSE(swaps[0].keepReplaced);
    EXPECT_EQ(swaps[0].relaunchArgs, c.relaunch);
    EXPECT_EQ(terminated, 1);
  }
}

TEST_F(RollbackTest, RefusedWithoutAUsablePreviousVersion) {
  ASSERT_TRUE(defaults->set("PVUpdateSkipped", List{"1.1"}));
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"no previous folder", [&] { std::filesystem::remove_all(root / "previous"); }},
      {"no version in it", [&] { std::ofstream(root / "previous" / "Postvine.app" / "Info.plist") << "<plist/>"; }},
      {"not signed like this app", [&] { env.codeCheck = [](const fs::path&) { return false; }; }},
      {"the running version", [&] { makeBundle(root / "previous" / "Postvine.app", "1.4"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeBundle(root / "previous" / "Postvine.app", "1.3");
    env.codeCheck = signedLikeThisApp;
    c.arrange();
    auto u = make();
    EXPECT_EQ(code(rollback(*u, "manual")), "no_previous");
    EXPECT_EQ(skippedNow(), std::set<std::string>{"1.1"});  // nothing changed
    clock.advance(1s);
    loop.runUntilIdle();
    EXPECT_TRUE(swaps.empty());
  }
}

// The swap cannot start after the previous bundle was moved for it: the bundle goes back, so the
// previous version is still offered and the next start does not delete it with the staging folder.
TEST_F(RollbackTest, SwapThatCannotStartKeepsThePreviousVersion) {
  swapFails = true;
  auto u = make();
  ASSERT_TRUE(rollback(*u, "manual"));
  clock.advance(400ms);
  loop.runUntilIdle();
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(u->previousVersion(), "1.3");
  EXPECT_EQ(field(ActionResult(Any(u->info())), "previous"), "1.3");
  EXPECT_FALSE(std::filesystem::exists(moved()));
}

// The last swap found no room for the replaced 1.3 in the previous-app folder, which keeps 1.2:
// 1.3 lies whole beside the running bundle, marked. A start does not copy it again (nor delete
// 1.2 for it); it is the previous version, the rollback takes it, and when the rollback's swap
// cannot start it goes back beside the running bundle, marked, with 1.2 still kept.
TEST_F(RollbackTest, PreviousVersionLeftBesideTheAppForWantOfRoom) {
  const fs::path running = root / "Applications" / "Postvine.app";
  const fs::path aside = running.string() + ".pv-keep", mark = aside.string() + ".pv-noroom";
  makeBundle(running, "1.4");
  makeBundle(aside, "1.3");
  std::ofstream{mark};
  makeBundle(root / "previous" / "Postvine.app", "1.2");
  swapFails = true;
  auto u = make();
  u->start();
  EXPECT_TRUE(fs::exists(aside / "Postvine"));
  EXPECT_EQ(readBundleInfo(root / "previous" / "Postvine.app" / "Info.plist").shortVersion, "1.2");
  EXPECT_EQ(u->previousVersion(), "1.3");
  auto to = rollback(*u, "manual");
  ASSERT_TRUE(to) << to.error().message();
  EXPECT_EQ(*to, "1.3");
  EXPECT_FALSE(fs::exists(aside));
  clock.advance(400ms);
  loop.runUntilIdle();
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps[0].newBundle, moved());
  EXPECT_TRUE(fs::exists(aside / "Postvine"));
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_FALSE(fs::exists(moved()));
  EXPECT_EQ(u->previousVersion(), "1.3");
  EXPECT_EQ(readBundleInfo(root / "previous" / "Postvine.app" / "Info.plist").shortVersion, "1.2");
}

// The last swap found no room for 1.3 anywhere in the previous-app folder, a file system too
// small for any bundle, and left it beside the running bundle, marked, with the folder empty.
// When the rollback's swap cannot start, 1.3 goes back beside the running bundle, where there was
// room, not into the folder, where the copy fails and would be tried again at every start.
TEST_F(RollbackTest, PreviousVersionGoesBackBesideTheAppWhereItLay) {
  if (auto why = testing::privateMounts(); !why.empty()) GTEST_SKIP() << why;
  const fs::path running = root / "Applications" / "Postvine.app";
  const fs::path aside = running.string() + ".pv-keep", mark = aside.string() + ".pv-noroom";
  fs::remove_all(root / "previous");
  ASSERT_EQ(testing::mountTmpfs(root / "previous", 2), "");  // its root and one more inode
  makeBundle(running, "1.4");
  makeBundle(aside, "1.3");
  std::ofstream{mark};
  swapFails = true;
  auto u = make();
  u->start();
  ASSERT_EQ(u->previousVersion(), "1.3");
  ASSERT_TRUE(rollback(*u, "manual"));
  clock.advance(400ms);
  loop.runUntilIdle();
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_TRUE(fs::exists(aside / "Postvine"));
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_TRUE(fs::is_empty(root / "previous"));
  EXPECT_FALSE(fs::exists(moved()));
  EXPECT_EQ(make()->previousVersion(), "1.3");
  testing::unmount(root / "previous");
}

// Also in a build whose updates are off: a rollback does not need the feed.
TEST_F(RollbackTest, StartPutsBackAPreviousVersionLeftInTheStagingFolder) {
  for (bool updatesOn : {true, false}) {
    SCOPED_TRACE(updatesOn ? "updates on" : "updates off");
    std::filesystem::create_directories(moved().parent_path());
    std::filesystem::rename(root / "previous" / "Postvine.app", moved());  // as the application ended mid-rollback
    auto u = make(updatesOn);
    ASSERT_EQ(u->enabled(), updatesOn);
    u->start();
    EXPECT_EQ(u->previousVersion(), "1.3");
    EXPECT_FALSE(std::filesystem::exists(env.stagingDir));
  }
}

// The previous bundle moves between the previous-app folder and the staging folder by copy and
// delete when the two are on different file systems. The application is killed after each step of
// that move, in both directions (a rollback taking it, a start putting it back), and halfway through
// the copy and the delete: the next start leaves the whole previous version in its folder and
// nothing else, not a second copy of it beside the running bundle (as one kept there for want of
// room) when the rollback's move was cut between its copy and the source's retirement.
TEST_F(RollbackTest, MoveAcrossFileSystemsKilledAtEveryStepKeepsThePreviousVersion) {
  const fs::path previous = root / "previous" / "Postvine.app";
  auto tree = [](const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path());
      files[fs::relative(it->path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  };
  const auto whole = tree(previous);
  ASSERT_EQ(whole.size(), 2u);
  const MoveStep steps[] = {MoveStep::clearPart, MoveStep::copy, MoveStep::place, MoveStep::retire, MoveStep::remove};
  for (bool takeBack : {false, true}) {
    for (MoveStep cut : steps) {
      for (bool halfway : {false, true}) {
        if (halfway && cut != MoveStep::copy && cut != MoveStep::remove) continue;
        SCOPED_TRACE(::testing::Message() << (takeBack ? "putting back" : "rolling back") << ", cut after step "
                                          << static_cast<int>(cut) << (halfway ? ", halfway through it" : ""));
        fs::remove_all(env.stagingDir);
        fs::remove_all(root / "previous");
        makeBundle(previous, "1.3");
        fs::create_directories(moved().parent_path());
        if (takeBack) fs::rename(previous, moved());
        const fs::path from = takeBack ? moved() : previous, to = takeBack ? previous : moved();
        auto st = copyBundleAcross(from, to, [&](MoveStep s, const fs::path& acted) -> pv::Status {
          if (s != cut) return {};
          if (halfway && s == MoveStep::copy) fs::remove(acted / "Postvine");  // one file not copied yet
          if (halfway && s == MoveStep::remove) makeBundle(acted, "1.3"), fs::remove(acted / "Postvine");  // one left
          return pv::fail("killed");
        });
        ASSERT_FALSE(st);
        auto u = make();
        u->start();
        EXPECT_EQ(u->previousVersion().value_or(""), "1.3");
        EXPECT_EQ(tree(previous), whole);
        std::set<std::string> inFolder;
        for (const auto& e : fs::directory_iterator(root / "previous")) inFolder.insert(e.path().filename().string());
        EXPECT_EQ(inFolder, std::set<std::string>{"Postvine.app"});
        EXPECT_FALSE(fs::exists(root / "Applications" / "Postvine.app.pv-keep"));
        EXPECT_FALSE(fs::exists(root / "Applications" / "Postvine.app.pv-keep.pv-noroom"));
        EXPECT_FALSE(fs::exists(env.stagingDir));
      }
    }
  }
}

// The staging folder is on a file system too full for the previous bundle: the copy fails part
// way (ENOSPC), the rollback fails, and what it copied is gone, so that neither the next try nor a
// download finds the room taken; the previous version stays offered.
TEST_F(RollbackTest, CopyThatRunsOutOfRoomLeavesNothingBehind) {
  if (auto why = testing::privateMounts(); !why.empty()) GTEST_SKIP() << why;
  // Its root, "rollback", the copy's folder and one of the bundle's two files.
  ASSERT_EQ(testing::mountTmpfs(env.stagingDir, 4), "");
  auto u = make();
  auto r = rollback(*u, "manual");
  EXPECT_FALSE(r);
  EXPECT_EQ(u->previousVersion(), "1.3");
  EXPECT_TRUE(std::filesystem::exists(moved().parent_path()));
  EXPECT_TRUE(std::filesystem::is_empty(moved().parent_path()));
  clock.advance(1s);
  loop.runUntilIdle();
  EXPECT_TRUE(swaps.empty());
  testing::unmount(env.stagingDir);
}

// The application starts after a swap that was killed once the new bundle was in place, before the
// replaced one was settled: start finishes it. An update's replaced bundle becomes the previous
// version; a rollback's source is deleted, so it is not put back as a "previous" version equal to
// the running one.
TEST_F(InstallTest, StartFinishesASwapCutShort) {
  struct Case {
    const char* name;
    const char* how;
    const char* previousAfter;
  } cases[] = {{"update", "keep", "1.4"}, {"rollback", "discard", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = root / "Applications" / "Postvine.app";
    fs::remove_all(root / "Applications");
    fs::remove_all(root / "previous");
    fs::remove_all(env.stagingDir);
    makeBundle(target, "1.5");
    std::ofstream(target / ".pv-swap") << c.how << "\n";
    makeBundle(root / "Applications" / "Postvine.app.pv-incoming", "1.4");  // the exchange took place
    if (std::string(c.how) == "discard") makeBundle(env.stagingDir / "rollback" / "Postvine.app", "1.5");
    auto u = make();
    u->start();
    EXPECT_FALSE(fs::exists(target / ".pv-swap"));
    EXPECT_EQ(readBundleInfo(target / "Info.plist").shortVersion, "1.5");
    EXPECT_EQ(u->previousVersion().value_or(""), c.previousAfter);
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(root / "Applications")) beside.insert(e.path().filename().string());
    EXPECT_EQ(beside, std::set<std::string>{"Postvine.app"});
  }
}

}  // namespace
}  // namespace postvine::update
