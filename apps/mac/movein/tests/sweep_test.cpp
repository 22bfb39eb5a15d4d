// The crash-point sweep: a move-in is cut off after every keychain operation and after every
// notes save, of a move-in that succeeds and of one that fails at its last step and rolls back.
// At each point every secret must be whole in some item (and no item may hold other bytes), and
// a move-in started from what was left must reach the end: resumed, it moves everything in; made
// to fail at its last step, it puts the old install back completely.
#include "apps/mac/movein/tests/move_in_fixture.hpp"

namespace postvine::movein::test {
namespace {

struct Snapshot {
  std::map<FakeSystem::Key, std::string> items;
  bool oldAgentLoaded;
  fs::path dir;  // copies of Library and Applications
  std::string point;
};

class SweepTest : public MoveInFixture {
 public:
  void SetUp() override {
    MoveInFixture::SetUp();
    snapRoot = home.string() + ".snapshots";
    settings.heartbeatWait = std::chrono::milliseconds(20);
    fs::create_directories(snapRoot);
  }
  void TearDown() override {
    fs::remove_all(snapRoot);
    MoveInFixture::TearDown();
  }

  // Runs on the actor, between the move-in's own steps.
  void take(std::string point) {
    Snapshot s{keychain.snapshot(), keychain.loaded(), snapRoot / std::to_string(taken++), std::move(point)};
    fs::create_directories(s.dir);
    for (const char* sub : {"Library", "Applications"})
      if (fs::exists(home / sub)) fs::copy(home / sub, s.dir / sub, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    snaps.push_back(std::move(s));
  }
  void record() {
    snaps.clear();
    keychain.after = [this](const Call& c) {
      if (c.program != keychain.launchctlPath) take("after " + c.verb() + " " + c.service() + " " + c.account());
    };
    onSaved = [this] { take("after a save"); };
  }
  void stopRecording() {
    keychain.after = nullptr;
    onSaved = nullptr;
  }
  void restore(const Snapshot& s) {
    for (const char* sub : {"Library", "Applications"}) {
      fs::remove_all(home / sub);
      if (fs::exists(s.dir / sub)) fs::copy(s.dir / sub, home / sub, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    std::lock_guard lk(keychain.mu);
    keychain.items = s.items;
    keychain.oldAgentLoaded = s.oldAgentLoaded;
  }

  static void expectEverySecretWhole(const Snapshot& s) {
    for (const auto& [account, secret] : oldSecrets()) {
      bool whole = false;
      for (const char* service : {kOldService, SetupMoveIn::backupService, SetupMoveIn::service}) {
        auto it = s.items.find({service, account});
        if (it == s.items.end()) continue;
        EXPECT_EQ(it->second, secret) << s.point << ": " << service << " " << account;
        whole |= it->second == secret;
      }
      EXPECT_TRUE(whole) << s.point << ": " << account << " is in no item";
    }
  }

  // From the state at `s`: resumed it ends moved in, made to fail at "check" it ends restored.
  void finishFrom(const Snapshot& s, bool rollBack) {
    restore(s);
    if (rollBack) neverBeat();
    else beatNow();
    auto m = makeMoveIn();
    auto r = runMoveIn(*m);
    takeEvents();
    if (rollBack) {
      EXPECT_EQ(codeOf(r).first, "move_in_failed") << s.point << ": " << codeOf(r).second;
      expectRestored(keychain);
    } else {
      ASSERT_TRUE(r) << s.point << ": " << r.error().message();
      EXPECT_EQ(*r, (Dict{{"moved", true}}));
      expectMovedIn(keychain);
    }
  }

  fs::path snapRoot;
  std::vector<Snapshot> snaps;
  size_t taken = 0;
};

TEST_F(SweepTest, EveryCrashPointResumesOrRollsBackWithEverySecretWhole) {
  installOld();
  record();
  ASSERT_TRUE(runMoveIn(*makeMoveIn()));
  stopRecording();
  const std::vector<Snapshot> forward = std::move(snaps);
  takeEvents();

  startOver();
  installOld();
  neverBeat();
  record();
  EXPECT_EQ(codeOf(runMoveIn(*makeMoveIn())).first, "move_in_failed");
  stopRecording();
  const std::vector<Snapshot> back = std::move(snaps);
  takeEvents();

  size_t tried = 0;
  for (const auto& s : forward) {
    expectEverySecretWhole(s);
    finishFrom(s, false);
    finishFrom(s, true);
    tried += 2;
    if (HasFailure()) break;
  }
  for (const auto& s : back) {
    expectEverySecretWhole(s);
    finishFrom(s, false);
    ++tried;
    if (HasFailure()) break;
  }
  std::cout << "crash points: " << forward.size() << " of a move-in, " << back.size() << " of a rolled-back one; "
            << tried << " runs from them\n";
  EXPECT_GT(forward.size(), 15u * 11u);  // each account: order, 7 operations, 3 records
}

}  // namespace
}  // namespace postvine::movein::test
