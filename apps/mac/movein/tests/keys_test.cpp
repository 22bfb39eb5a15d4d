// The key move and the move back, account by account, through a whole run on the in-process
// keychain: where a recorded phase continues, the e-mail accounts, refusals that keep a secret,
// and an old install whose service is the application's own.
#include "apps/mac/movein/tests/move_in_fixture.hpp"

namespace postvine::movein::test {
namespace {

class KeysTest : public MoveInFixture {
 public:
  // Notes of a move-in stopped in its key step.
  State notes(std::map<std::string, KeyPhase> accounts, const std::string& service = kOldService) {
    State s;
    s.phase = Phase::stopped;
    s.oldDeskaid = oldHelperPath().string();
    s.oldService = service;
    s.startedAt = Date{1};
    s.accounts = accounts;
    for (const auto& [a, k] : accounts) s.order.push_back(a);
    return s;
  }
  std::vector<std::string> verbsFor(const std::string& account) const {
    std::vector<std::string> out;
    for (const auto& c : keychain.keychainCalls())
      if (c.account() == account) out.push_back(c.verb() + " " + c.service());
    return out;
  }
};

TEST_F(KeysTest, EmailAccountsAddOnePasswordAccountPerAddress) {
  EXPECT_EQ(SetupMoveIn::emailPasswordAccount("Ann@Example.ORG"), "email-app-password:ann@example.org");
  EXPECT_EQ(SetupMoveIn::emailPasswordAccount("bo@x.net"), "email-app-password:bo@x.net");
  struct Case {
    const char* json;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {R"([{"address":"A@x.org"},{"address":"a@X.org"},{"host":"h"},{"address":""},{"address":7}])",
       {"a@x.org", "a@x.org"}},
      {R"([{"address":" Sp@x.org "}])", {" sp@x.org "}},
      {R"([{"address":"a@x.org"}, 3])", {}},  // not an array of objects
      {R"({"address":"a@x.org"})", {}},
      {"not json", {}},
      {R"("a@x.org")", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SetupMoveIn::emailAddresses(pv::view(c.json)), c.addresses) << c.json;

  // Two addresses that differ only in case add one account, and "total" grows by one.
  installOld();
  keychain.items[{kOldService, "email-accounts"}] = R"([{"address":"A@x.org"},{"address":"a@X.org"}])";
  keychain.items.erase({kOldService, "email-app-password:ann@example.org"});
  keychain.items.erase({kOldService, "email-app-password:bo@example.net"});
  keychain.items[{kOldService, "email-app-password:a@x.org"}] = "pw";
  auto r = runMoveIn(*makeMoveIn());
  ASSERT_TRUE(r) << r.error().message();
  auto events = takeEvents();
  EXPECT_NE(std::find(events.begin(), events.end(), "keys active 14/14"), events.end());
  EXPECT_EQ(keychain.item(SetupMoveIn::service, "email-app-password:a@x.org"), "pw");
}

TEST_F(KeysTest, AnAccountTheOldInstallNeverStoredIsAbsentAndCounts) {
  installOld();
  keychain.items.erase({kOldService, "roam-token"});
  keychain.items[{kOldService, "email-accounts"}] = "not json";
  auto r = runMoveIn(*makeMoveIn());
  ASSERT_TRUE(r) << r.error().message();
  auto events = takeEvents();
  EXPECT_NE(std::find(events.begin(), events.end(), "keys active 13/13"), events.end());
  EXPECT_EQ(keychain.item(SetupMoveIn::service, "roam-token"), std::nullopt);
  EXPECT_EQ(keychain.item(SetupMoveIn::service, "email-accounts"), "not json");
  EXPECT_EQ(verbsFor("roam-token"), (std::vector<std::string>{"get " + std::string(kOldService),
                                                              "get " + std::string(SetupMoveIn::backupService)}));
}

TEST_F(KeysTest, AnEmptyOldValueCannotBeBackedUpAndStaysWhereItIs) {
  installOld();
  keychain.items[{kOldService, "account"}] = "";
  auto r = runMoveIn(*makeMoveIn());
  EXPECT_EQ(codeOf(r).second,
            "Moving in didn't work, so your bridge is back the way it was. Step: keys. A saved key couldn't be moved.");
  EXPECT_EQ(keychain.item(kOldService, "account"), "");
  for (const auto& [account, secret] : oldSecrets())
    if (account != "account") {
      EXPECT_EQ(keychain.item(kOldService, account), secret) << account;
    }
}

// Where each recorded key phase continues, and what it needs.
TEST_F(KeysTest, RecordedPhasesContinueFromTheItemsTheyName) {
  const std::string secret = oldSecrets()["account-key"];
  const std::string old = kOldService, backup = SetupMoveIn::backupService, fresh = SetupMoveIn::service;
  struct Case {
    const char* name;
    KeyPhase phase;
    std::map<std::string, std::string> items;  // service → value of "account-key"
    std::vector<std::string> calls;            // its keychain runs until F5
  };
  const Case cases[] = {
      // Cut off after F2: the old item is read again and the backup written again.
      {"pending with a backup", KeyPhase::pending, {{old, secret}, {backup, secret}},
       {"get " + old, "get " + fresh, "set " + backup, "get " + backup, "delete " + old, "set " + fresh}},
      // Cut off after F4's delete: the second delete finds nothing.
      {"backedUp, old deleted", KeyPhase::backedUp, {{backup, secret}},
       {"get " + backup, "get " + old, "get " + fresh, "delete " + old, "set " + fresh}},
      {"backedUp", KeyPhase::backedUp, {{backup, secret}, {old, secret}},
       {"get " + backup, "get " + old, "get " + fresh, "delete " + old, "set " + fresh}},
      {"oldDeleted", KeyPhase::oldDeleted, {{backup, secret}},
       {"get " + backup, "get " + fresh, "get " + old, "set " + fresh}},
      // Cut off after F6: the new item is written again from the backup.
      {"oldDeleted with the new item", KeyPhase::oldDeleted, {{backup, secret}, {fresh, secret}},
       {"get " + backup, "get " + fresh, "set " + fresh}},
      {"oldDeleted, old item back with the same bytes", KeyPhase::oldDeleted, {{backup, secret}, {old, secret}},
       {"get " + backup, "get " + fresh, "get " + old, "delete " + old, "set " + fresh}},
      // Cut off after F7, before "done": the secret is safe in the new item.
      {"oldDeleted without its backup", KeyPhase::oldDeleted, {{fresh, secret}}, {"get " + backup, "get " + fresh}},
      // A move back cut off after R3, before "pending": the old item holds it again.
      {"backedUp without its backup", KeyPhase::backedUp, {{old, secret}},
       {"get " + backup, "get " + old, "get " + fresh, "set " + backup, "get " + backup, "delete " + old,
        "set " + fresh}},
      {"done", KeyPhase::done, {{fresh, secret}}, {"delete " + backup}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    installOld();
    for (const char* service : {kOldService, SetupMoveIn::backupService, SetupMoveIn::service})
      keychain.items.erase({service, "account-key"});
    for (const auto& [service, value] : c.items) keychain.items[{service, "account-key"}] = value;
    State s = notes({{"account-key", c.phase}});
    ASSERT_TRUE(saveNotes(moveInFolder(), s));
    auto r = runMoveIn(*makeMoveIn());
    ASSERT_TRUE(r) << r.error().message();
    auto calls = verbsFor("account-key");
    calls.resize(std::min(calls.size(), c.calls.size()));
    EXPECT_EQ(calls, c.calls);
    expectMovedIn(keychain);
  }
}

// A different secret is never overwritten or deleted, forwards or back: the move fails and
// every item keeps its bytes.
TEST_F(KeysTest, ADifferentSecretInTheWayIsKept) {
  const std::string secret = oldSecrets()["account-key"];
  struct Case {
    const char* name;
    KeyPhase phase;
    std::map<std::string, std::string> items;
  };
  const Case cases[] = {
      {"a different new item", KeyPhase::oldDeleted,
       {{SetupMoveIn::backupService, secret}, {SetupMoveIn::service, "the app's own key"}}},
      {"a different old item", KeyPhase::oldDeleted,
       {{SetupMoveIn::backupService, secret}, {kOldService, "another old key"}}},
      {"backed up, and the old item changed since", KeyPhase::backedUp,
       {{SetupMoveIn::backupService, secret}, {kOldService, "another old key"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    installOld();
    keychain.items.erase({kOldService, "account-key"});
    for (const auto& [service, value] : c.items) keychain.items[{service, "account-key"}] = value;
    ASSERT_TRUE(saveNotes(moveInFolder(), notes({{"account-key", c.phase}})));
    const auto before = keychain.snapshot();
    auto r = runMoveIn(*makeMoveIn());
    EXPECT_EQ(codeOf(r).first, "move_in_failed_partly") << codeOf(r).second;
    for (const auto& [key, value] : before)
      if (key.second == "account-key") {
        EXPECT_EQ(keychain.item(key.first, key.second), value) << key.first;
      }
    // The notes stay, at "found", with the account where it was.
    auto left = loadNotes(moveInFolder() / "state.json");
    ASSERT_TRUE(left && *left);
    EXPECT_EQ((*left)->phase, Phase::found);
    EXPECT_EQ((*left)->keyPhase("account-key"), c.phase);
    takeEvents();
  }
}

// A fresh move that finds the application's own item already holding other bytes fails before it
// writes anything for that account; the rollback puts the accounts moved before it back.
TEST_F(KeysTest, AFreshMoveKeepsADifferentNewItem) {
  installOld();
  keychain.items[{SetupMoveIn::service, "device-identity"}] = "the app's own identity";
  auto r = runMoveIn(*makeMoveIn());
  EXPECT_EQ(codeOf(r).second,
            "Moving in didn't work, so your bridge is back the way it was. Step: keys. A saved key couldn't be moved.");
  EXPECT_EQ(keychain.item(SetupMoveIn::service, "device-identity"), "the app's own identity");
  for (const auto& [account, secret] : oldSecrets()) {
    EXPECT_EQ(keychain.item(kOldService, account), secret) << account;
    EXPECT_EQ(keychain.item(SetupMoveIn::backupService, account), std::nullopt) << account;
  }
  EXPECT_EQ(keychain.item(SetupMoveIn::service, "account-key"), std::nullopt);
  // Of device-identity only reads, and the delete of a backup that was never written.
  for (const auto& call : verbsFor("device-identity"))
    EXPECT_TRUE(call.rfind("get ", 0) == 0 || call == "delete " + std::string(SetupMoveIn::backupService)) << call;
}

// A backup item that the rollback cannot remove belongs to an account whose old item was never
// touched: it is a spare copy, not a secret that was not put back, so the answer is that everything
// is back.
TEST_F(KeysTest, ABackupThatCannotBeRemovedIsNoSecretLost) {
  installOld();
  keychain.items[{SetupMoveIn::service, "device-identity"}] = "the app's own identity";
  keychain.fault = [](const Call& c, int) -> std::optional<SetupProcess::Result> {
    if (c.verb() == "delete" && c.service() == SetupMoveIn::backupService && c.account() == "device-identity")
      return SetupProcess::Result{2, {}};
    return std::nullopt;
  };
  auto r = runMoveIn(*makeMoveIn());
  EXPECT_EQ(codeOf(r).second,
            "Moving in didn't work, so your bridge is back the way it was. Step: keys. A saved key couldn't be moved.");
  for (const auto& [account, secret] : oldSecrets()) EXPECT_EQ(keychain.item(kOldService, account), secret) << account;
  EXPECT_FALSE(fs::exists(moveInFolder()));
  EXPECT_TRUE(keychain.loaded());
  bool logged = false;
  for (const auto& l : logs) logged |= l == "app: move-in: the backup item of device-identity may be left over";
  EXPECT_TRUE(logged);
}

// A backup item written by a forward step whose check failed, which the move back then cannot
// delete, is a copy of the secret that outlives the move-in folder. It is noted, and the start
// after deletes it: not while the helper still refuses, nor while the notes of an unfinished move-in
// record it as that move's own backup, and then for good, leaving nothing of the secret but the
// old item.
TEST_F(KeysTest, ABackupTheMoveBackLeftIsDeletedAtTheNextStart) {
  installOld();
  const std::string secret = oldSecrets()["account-key"];
  bool deleteFails = true;
  keychain.fault = [&](const Call& c, int) -> std::optional<SetupProcess::Result> {
    if (c.service() != SetupMoveIn::backupService || c.account() != "account-key") return std::nullopt;
    if (c.verb() == "get") return SetupProcess::Result{1, {}};  // the write took effect, its check fails
    if (c.verb() == "delete" && deleteFails) return SetupProcess::Result{2, {}};
    return std::nullopt;
  };
  EXPECT_EQ(codeOf(runMoveIn(*makeMoveIn())).first, "move_in_failed");
  EXPECT_FALSE(fs::exists(moveInFolder()));
  ASSERT_EQ(keychain.item(SetupMoveIn::backupService, "account-key"), secret);

  const fs::path leftovers = moveInFolder().parent_path() / "movein-leftovers.json";
  auto start = [&] {
    auto m = makeMoveIn();
    std::optional<bool> done;
    spawn<bool>(
        main, [&] { return m->removeLeftovers(main); }, [&](bool d) { done = d; });
    if (!main.runUntil([&] { return done.has_value(); }, std::chrono::seconds(30))) stuck();
    return *done;
  };
  EXPECT_FALSE(start());
  EXPECT_EQ(keychain.item(SetupMoveIn::backupService, "account-key"), secret);
  deleteFails = false;
  ASSERT_TRUE(saveNotes(moveInFolder(), notes({{"account-key", KeyPhase::backedUp}})).has_value());
  EXPECT_FALSE(start());
  EXPECT_EQ(keychain.item(SetupMoveIn::backupService, "account-key"), secret);
  fs::remove_all(moveInFolder());

  EXPECT_TRUE(start());
  for (const auto& [key, value] : keychain.snapshot()) {
    if (value.find(secret) != std::string::npos) {
      EXPECT_EQ(key, (FakeSystem::Key{kOldService, "account-key"})) << key.first << " " << key.second;
    }
  }
  for (const auto& f : fs::recursive_directory_iterator(home)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(secret), std::string::npos) << f.path();
  }
  EXPECT_FALSE(fs::exists(leftovers));
  size_t calls = keychain.keychainCalls().size();
  EXPECT_TRUE(start());
  EXPECT_EQ(keychain.keychainCalls().size(), calls) << "nothing left to delete";
  std::lock_guard lk(mu);
  std::vector<std::string> said;
  for (const auto& l : logs)
    if (l.find("backup item of account-key") != std::string::npos) said.push_back(l);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "app: move-in: the backup item of account-key may be left over",
                      "app: move-in: the leftover backup item of account-key still cannot be removed",
                      "app: move-in: removed the backup item of account-key that an earlier move back left over"}));
}

TEST_F(KeysTest, MovingBackWalksTheMoveOrderBackwardsRecordingEveryStep) {
  installOld();
  neverBeat();
  std::vector<std::string> records;  // each change of the two accounts' phases during the move back
  std::map<std::string, KeyPhase> last;
  onSaved = [&] {
    auto s = loadNotes(moveInFolder() / "state.json");
    if (!s || !*s || (*s)->phase != Phase::found) return;
    for (const char* a : {"account-key", "device-identity"}) {
      KeyPhase k = (*s)->keyPhase(a);
      if (last.count(a) && last[a] != k) records.push_back(std::string(a) + " " + rawValue(k));
      last[a] = k;
    }
  };
  auto r = runMoveIn(*makeMoveIn());
  EXPECT_EQ(codeOf(r).first, "move_in_failed");
  expectRestored(keychain);
  // The rollback first records "found" with every account done; the first two accounts are the
  // last moved back, and each passes oldDeleted and backedUp.
  EXPECT_EQ(records, (std::vector<std::string>{"account-key done", "device-identity done", "device-identity oldDeleted", "device-identity backedUp",
                                            "device-identity pending", "account-key oldDeleted",
                                            "account-key backedUp", "account-key pending"}));
  // The application's own agent was taken down before any key went back.
  EXPECT_EQ(agentService.count("unregister"), 1u);
}

TEST_F(KeysTest, OldServiceThatIsTheApplicationsOwn) {
  installOld(SetupMoveIn::service);
  auto r = runMoveIn(*makeMoveIn());
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& [account, secret] : oldSecrets()) {
    EXPECT_EQ(keychain.item(SetupMoveIn::service, account), secret) << account;
    EXPECT_EQ(keychain.item(SetupMoveIn::backupService, account), std::nullopt);
  }
  // The old item is deleted before the new one with the same name is written.
  auto calls = verbsFor("account-key");
  auto del = std::find(calls.begin(), calls.end(), "delete " + std::string(SetupMoveIn::service));
  auto set = std::find(calls.begin(), calls.end(), "set " + std::string(SetupMoveIn::service));
  EXPECT_LT(del, set);

  // And back again.
  takeEvents();
  startOver();
  installOld(SetupMoveIn::service);
  neverBeat();
  EXPECT_EQ(codeOf(runMoveIn(*makeMoveIn())).first, "move_in_failed");
  expectRestored(keychain, SetupMoveIn::service);
}

}  // namespace
}  // namespace postvine::movein::test
