// The crash-point sweep: a move-in is cut off after every keychain operation and after every
// notes save, of a move-in that succeeds and of one that fails at its last step and rolls back.
// At each point every secret must be whole in some item (and no item may hold other bytes), and
// a move-in started from what was left must reach the end: resumed, it moves everything in; made
// to fail at its last step, or at its first keychain operation, it puts the old install back
// completely.
//
// The second sweep makes every keychain operation, in turn, take effect and then report failure
// (a helper that exits 2 after its work, a crash after the call and before the notes are saved):
// a failed move-in puts everything back; a failed move back leaves every secret whole, and the
// next move-in, succeeding or failing, ends in one place.
#include <atomic>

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

  // The `n`th keychain operation from now (1 is the next) is carried out and then reports status 2.
  void tookEffectAt(int n) {
    auto seen = std::make_shared<int>(0);
    fired = false;
    keychain.fault = [this, n, seen](const Call& c, int) -> std::optional<SetupProcess::Result> {
      if (c.program == keychain.launchctlPath || ++*seen != n) return std::nullopt;
      keychain.perform(c);
      fired = true;
      return SetupProcess::Result{2, {}};
    };
  }
  int keychainOperations() const { return static_cast<int>(keychain.keychainCalls().size()); }
  std::string operation(int n) const {
    const Call c = keychain.keychainCalls().at(static_cast<size_t>(n - 1));
    return c.verb() + " " + c.service() + " " + c.account();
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

  enum class Finish { resume, failAtCheck, failAtFirstKey };
  // From the state at `s`: resumed it ends moved in; made to fail at "check", or at its first
  // keychain operation (which takes effect), it ends restored.
  void finishFrom(const Snapshot& s, Finish how) {
    restore(s);
    keychain.fault = nullptr;
    fired = false;
    if (how == Finish::failAtCheck) neverBeat();
    else beatNow();
    if (how == Finish::failAtFirstKey) tookEffectAt(1);
    auto m = makeMoveIn();
    auto r = runMoveIn(*m);
    keychain.fault = nullptr;
    takeEvents();
    if (how == Finish::failAtCheck || fired) {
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
  std::atomic<bool> fired{false};  // the fault of tookEffectAt has struck (on the actor)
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
    finishFrom(s, Finish::resume);
    finishFrom(s, Finish::failAtCheck);
    finishFrom(s, Finish::failAtFirstKey);
    tried += 3;
    if (HasFailure()) break;
  }
  for (const auto& s : back) {
    expectEverySecretWhole(s);
    finishFrom(s, Finish::resume);
    finishFrom(s, Finish::failAtFirstKey);
    tried += 2;
    if (HasFailure()) break;
  }
  std::cout << "crash points: " << forward.size() << " of a move-in, " << back.size() << " of a rolled-back one; "
            << tried << " runs from them\n";
  EXPECT_GT(forward.size(), 15u * 11u);  // each account: order, 7 operations, 3 records
}

TEST_F(SweepTest, EveryKeychainStepThatTookEffectButReportedFailure) {
  // How many keychain operations a move-in takes, and a move-in that rolls back at "check".
  installOld();
  ASSERT_TRUE(runMoveIn(*makeMoveIn()));
  const int forward = keychainOperations();
  takeEvents();
  startOver();
  installOld();
  neverBeat();
  EXPECT_EQ(codeOf(runMoveIn(*makeMoveIn())).first, "move_in_failed");
  const int total = keychainOperations();
  takeEvents();
  ASSERT_GT(total, forward);

  // A failed step of the move-in: the rollback puts everything back.
  for (int n = 1; n <= forward; ++n) {
    startOver();
    installOld();
    beatNow();
    tookEffectAt(n);
    auto r = runMoveIn(*makeMoveIn());
    SCOPED_TRACE("operation " + std::to_string(n) + " of the move-in: " + operation(n));
    EXPECT_EQ(codeOf(r).first, "move_in_failed") << codeOf(r).second;
    keychain.fault = nullptr;
    EXPECT_TRUE(fired);
    expectRestored(keychain);
    takeEvents();
    if (HasFailure()) break;
  }

  // A failed step of the move back: every secret stays whole, and the next move-in ends in one
  // place, moved in or (failing at "check") put back.
  for (int n = forward + 1; n <= total && !HasFailure(); ++n) {
    startOver();
    installOld();
    neverBeat();
    tookEffectAt(n);
    auto r = runMoveIn(*makeMoveIn());
    keychain.fault = nullptr;
    takeEvents();
    take("operation " + std::to_string(n) + " of the move back: " + operation(n));
    const Snapshot s = snaps.back();
    SCOPED_TRACE(s.point);
    EXPECT_TRUE(fired);
    EXPECT_TRUE(codeOf(r).first == "move_in_failed_partly" || codeOf(r).first == "move_in_failed") << codeOf(r).second;
    expectEverySecretWhole(s);
    finishFrom(s, Finish::resume);
    finishFrom(s, Finish::failAtCheck);
  }
  std::cout << "operations that took effect and reported failure: " << forward << " of a move-in, "
            << total - forward << " of its move back\n";
}

}  // namespace
}  // namespace postvine::movein::test
