// SQLStore's Signal state: the trust rule, address-prefix deletes, many-session reads and writes,
// pre-key ids, concurrent generation and the phone-number to LID move.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tandri/store/sqlstore/tests/store_fixture.hpp"

namespace tandri::store {
namespace {

using testing::jid;

// Runs a real SQLStore over a fresh temporary database with one stored device, which s() turns
// into its store. The tests write and read through the store's methods, and use plain SQL through
// t to count rows or to set up states such as damaged keys, failing inserts and chosen pre-key
// ids. The base SetUp has to run first, because storing the device needs the container and its
// upgraded tables.
class SignalStateTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    device = storedDevice();
  }
  SQLStore& s() { return store(*device); }
  // Reads the whole table without filtering by device, which works because the fixture stores just
  // one.
  std::set<std::string> sessionAddresses() {
    std::set<std::string> out;
    const auto rows = t.db->query(bg, "SELECT their_id FROM tandri_sessions").value();
    for (const auto& r : rows) out.insert(std::get<std::string>(r[0]));
    return out;
  }
  std::shared_ptr<Device> device;
};

Key32 key(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

TEST_F(SignalStateTest, TrustOnFirstUse) {
  // An address without a stored key accepts any key; once one is stored, only an equal key passes
  // until PutIdentity replaces it.
  EXPECT_TRUE(s().IsTrustedIdentity(bg, "1:0", key(1)).value()) << "nothing stored";
  ASSERT_TRUE(s().PutIdentity(bg, "1:0", key(1)));
  EXPECT_TRUE(s().IsTrustedIdentity(bg, "1:0", key(1)).value());
  EXPECT_FALSE(s().IsTrustedIdentity(bg, "1:0", key(2)).value());
  ASSERT_TRUE(s().PutIdentity(bg, "1:0", key(2)));
  EXPECT_TRUE(s().IsTrustedIdentity(bg, "1:0", key(2)).value()) << "replaced";
  // With CHECK constraints off, the update can leave a one-byte key in the row. The lookup must
  // then return an error, not the plain false that a differing key gives.
  t.exec("PRAGMA ignore_check_constraints=ON; UPDATE tandri_identity_keys SET identity=x'01'; PRAGMA ignore_check_constraints=OFF");
  auto bad = s().IsTrustedIdentity(bg, "1:0", key(2));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(pv::is(bad.error(), ErrInvalidLength));
}

TEST_F(SignalStateTest, PrefixDeletesTakeTheUserTextLiterally) {
  // "_" and "%" would be wildcards to LIKE: deleting user "123_1" must not touch "12391:0", and
  // user "1" must not touch "12:0".
  for (const char* a : {"123_1:0", "123_1:7", "12391:0", "123_10:0", "1:0", "12:0", "1%:0"}) {
    ASSERT_TRUE(s().PutSession(bg, a, pv::view("s")));
    ASSERT_TRUE(s().PutIdentity(bg, a, key(3)));
  }
  // Of the seven addresses, this call removes 123_1:0 and 123_1:7 and the next one only 1:0, which
  // leaves four.
  ASSERT_TRUE(s().DeleteAllSessions(bg, "123_1"));
  ASSERT_TRUE(s().DeleteAllSessions(bg, "1"));
  EXPECT_EQ(sessionAddresses(), (std::set<std::string>{"12391:0", "123_10:0", "12:0", "1%:0"}));
  // Only 1%:0 goes, so seven identities become six; as a LIKE pattern "1%:%" would have matched
  // all seven. The count also shows that the session deletes above left identities alone.
  ASSERT_TRUE(s().DeleteAllIdentities(bg, "1%"));
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_identity_keys"), 6);
  ASSERT_TRUE(s().DeleteIdentity(bg, "123_1:7"));
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_identity_keys"), 5);
}

TEST_F(SignalStateTest, ManySessions) {
  EXPECT_TRUE(s().GetManySessions(bg, {}).value().empty());
  ASSERT_TRUE(s().PutSession(bg, "1:0", pv::view("one")));
  // The repeated address collapses into one entry, and the unknown one is present with an empty
  // value, so callers must test for emptiness rather than for a missing key.
  auto got = s().GetManySessions(bg, {"1:0", "2:0", "1:0"}).value();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got["1:0"], pv::toBytes("one"));
  EXPECT_TRUE(got.at("2:0").empty());
  EXPECT_FALSE(s().HasSession(bg, "2:0").value());

  // A list beyond one statement's parameter limit is still answered whole.
  std::map<std::string, pv::Bytes> many;
  std::vector<std::string> addrs;
  for (int i = 0; i < 2500; i++) {
    addrs.push_back(std::to_string(1000 + i) + ":0");
    // Only even i get a session: i = 2498 gives 3498:0 with "s2498", while i = 2499 gives 3499:0,
    // which must come back empty.
    if (i % 2 == 0) many[addrs.back()] = pv::toBytes("s" + std::to_string(i));
  }
  ASSERT_TRUE(s().PutManySessions(bg, many));
  auto all = s().GetManySessions(bg, addrs);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 2500u);
  EXPECT_EQ(all->at("3498:0"), pv::toBytes("s2498"));
  EXPECT_TRUE(all->at("3499:0").empty());
}

TEST_F(SignalStateTest, PutManySessionsIsAllOrNone) {
  // A trigger makes the third row fail; none of the three stays.
  t.exec("CREATE TRIGGER fail_third BEFORE INSERT ON tandri_sessions WHEN NEW.their_id='3:0' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // RAISE(ABORT) undoes only the failing statement, so rows from earlier statements would stay
  // unless one transaction spans the call.
  auto st = s().PutManySessions(bg, {{"1:0", pv::toBytes("a")}, {"2:0", pv::toBytes("b")}, {"3:0", pv::toBytes("c")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_sessions"), 0);
}

TEST_F(SignalStateTest, PreKeyIDs) {
  auto first = s().GetOrGenPreKeys(bg, 1).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].KeyID, 1u);
  t.exec("DELETE FROM tandri_pre_keys");
  // 30 stored keys not uploaded (ids 5 to 34) and a highest id of 40.
  for (uint32_t id = 5; id <= 34; id++) {
    ASSERT_TRUE(t.db->exec(bg, "INSERT INTO tandri_pre_keys VALUES (?1, ?2, ?3, false)",
                           {s().JIDText(), id, pv::ByteView(NewKeyPair().Priv)}));
  }
  ASSERT_TRUE(t.db->exec(bg, "INSERT INTO tandri_pre_keys VALUES (?1, 40, ?2, true)", {s().JIDText(), pv::ByteView(NewKeyPair().Priv)}));
  // The 30 stored keys that are not uploaded come first, then 20 new ones numbered after the
  // highest id, 41 to 60. The gap from 35 to 39 is not filled.
  auto keys = s().GetOrGenPreKeys(bg, 50).value();
  ASSERT_EQ(keys.size(), 50u);
  std::vector<uint32_t> ids;
  for (const auto& k : keys) ids.push_back(k.KeyID);
  std::vector<uint32_t> want;
  for (uint32_t i = 5; i <= 34; i++) want.push_back(i);
  for (uint32_t i = 41; i <= 60; i++) want.push_back(i);
  EXPECT_EQ(ids, want);
  // Stored keys come back with the public half derived from the stored private key.
  auto again = s().GetPreKey(bg, 41).value();
  ASSERT_TRUE(again);
  // Ids 5 to 34 take indexes 0 to 29, so index 30 holds id 41, the first generated key.
  EXPECT_EQ(again->Pub, keys[30].Pub);
  EXPECT_FALSE(s().GetPreKey(bg, 4).value());

  // The bound is inclusive and marks 30 keys; with id 40, already uploaded, that makes 31.
  ASSERT_TRUE(s().MarkPreKeysAsUploaded(bg, 34));
  EXPECT_EQ(s().UploadedPreKeyCount(bg).value(), 31) << "5..34 and 40";
  // Exactly the 20 keys 41 to 60 are still not uploaded, so this request generates nothing and the
  // next new id stays 61.
  EXPECT_EQ(s().GetOrGenPreKeys(bg, 20).value().front().KeyID, 41u);

  auto one = s().GenOnePreKey(bg).value();
  EXPECT_EQ(one.KeyID, 61u) << "after the highest id, uploaded or not";
  EXPECT_EQ(s().UploadedPreKeyCount(bg).value(), 32) << "counted as uploaded";
  ASSERT_TRUE(s().RemovePreKey(bg, 61));
  EXPECT_FALSE(s().GetPreKey(bg, 61).value());
  EXPECT_TRUE(s().GetOrGenPreKeys(bg, 0).value().empty());
}

TEST_F(SignalStateTest, PreKeyIDsEndAtTheColumnLimit) {
  // The row is marked uploaded, so it cannot serve the request below: both keys must be generated,
  // and the next id, 16777216, is refused.
  ASSERT_TRUE(t.db->exec(bg, "INSERT INTO tandri_pre_keys VALUES (?1, 16777215, ?2, true)",
                         {s().JIDText(), pv::ByteView(NewKeyPair().Priv)}));
  auto st = s().GetOrGenPreKeys(bg, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to generate prekey: ", 0), 0u) << st.error().message();
}

TEST_F(SignalStateTest, EightTasksGeneratingAtOnceNeverShareAnID) {
  // Half the tasks take single keys, half top up batches; a race on the next id would surface as a
  // failed insert or as one id handed out by two single-key calls.
  std::vector<std::thread> tasks;
  // Both outer vectors get their full size before the threads start, and each task appends only to
  // its own inner vector, so no lock is needed.
  std::vector<std::vector<uint32_t>> singles(8), batches(8);
  for (int i = 0; i < 8; i++) {
    tasks.emplace_back([&, i] {
      for (int round = 0; round < 5; round++) {
        if (i % 2) {
          auto k = s().GenOnePreKey(bg);
          ASSERT_TRUE(k) << k.error().message();
          singles[static_cast<size_t>(i)].push_back(k->KeyID);
        } else {
          auto ks = s().GetOrGenPreKeys(bg, 10);
          ASSERT_TRUE(ks) << ks.error().message();
          for (const auto& k : *ks) batches[static_cast<size_t>(i)].push_back(k.KeyID);
          // Marking the batch as uploaded forces the next round to generate keys instead of
          // getting the same ones back.
          ASSERT_TRUE(s().MarkPreKeysAsUploaded(bg, ks->back().KeyID));
        }
      }
    });
  }
  for (auto& th : tasks) th.join();
  std::set<uint32_t> single, all;
  size_t n = 0;
  for (const auto& g : singles) {
    n += g.size();
    single.insert(g.begin(), g.end());
  }
  // Only single keys must be unique per call. Two batch calls may both return the same stored keys
  // before either marks them, so batch ids are merged into a set without a duplicate check.
  EXPECT_EQ(single.size(), n) << "a single key id was handed out twice";
  for (const auto& g : batches) all.insert(g.begin(), g.end());
  all.insert(single.begin(), single.end());
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_pre_keys"), static_cast<int64_t>(all.size()));
  // Ids start at 1 in the empty table, so a maximum equal to the row count means that none was
  // skipped.
  EXPECT_EQ(t.count("SELECT max(key_id) FROM tandri_pre_keys"), static_cast<int64_t>(all.size()));
}

TEST_F(SignalStateTest, MigratePNToLIDMovesEveryDeviceOnce) {
  const JID pn = jid("1@s.whatsapp.net"), lid = jid("77@lid");
  ASSERT_TRUE(s().PutSession(bg, "1:0", pv::view("pn0")));
  ASSERT_TRUE(s().PutSession(bg, "1:3", pv::view("pn3")));
  // The LID already has a session for device 0; the move must overwrite it, so 77_1:0 reads "pn0"
  // afterwards.
  ASSERT_TRUE(s().PutSession(bg, "77_1:0", pv::view("old lid0")));
  ASSERT_TRUE(s().PutSession(bg, "11:0", pv::view("another user")));  // shares the text "1"
  ASSERT_TRUE(s().PutIdentity(bg, "1:3", key(9)));
  ASSERT_TRUE(s().PutSenderKey(bg, "g@g.us", "1:0", pv::view("sk")));
  ASSERT_TRUE(s().MigratePNToLID(bg, pn, lid));
  EXPECT_EQ(sessionAddresses(), (std::set<std::string>{"77_1:0", "77_1:3", "11:0"}));
  EXPECT_EQ(s().GetSession(bg, "77_1:0").value(), pv::toBytes("pn0"));
  EXPECT_EQ(s().GetSession(bg, "77_1:3").value(), pv::toBytes("pn3"));
  EXPECT_EQ(s().GetSession(bg, "11:0").value(), pv::toBytes("another user"));
  EXPECT_TRUE(s().IsTrustedIdentity(bg, "77_1:3", key(9)).value());
  EXPECT_FALSE(s().IsTrustedIdentity(bg, "77_1:3", key(8)).value());
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_identity_keys WHERE their_id LIKE '1:%'"), 0);
  EXPECT_EQ(s().GetSenderKey(bg, "g@g.us", "77_1:0").value(), pv::toBytes("sk"));
  EXPECT_TRUE(s().GetSenderKey(bg, "g@g.us", "1:0").value().empty());

  // Once per phone number and process.
  ASSERT_TRUE(s().PutSession(bg, "1:0", pv::view("later")));
  // The repeated call succeeds without moving anything, so the session stored since then keeps its
  // phone-number address.
  ASSERT_TRUE(s().MigratePNToLID(bg, pn, lid));
  EXPECT_EQ(s().GetSession(bg, "1:0").value(), pv::toBytes("later"));
  // Nothing to move commits an empty transaction.
  EXPECT_TRUE(s().MigratePNToLID(bg, jid("5@s.whatsapp.net"), jid("55@lid")));
}

TEST_F(SignalStateTest, SenderKeysAndCallerTransactions) {
  ASSERT_TRUE(s().PutSenderKey(bg, "g@g.us", "1:0", pv::view("a")));
  ASSERT_TRUE(s().PutSenderKey(bg, "g@g.us", "1:0", pv::view("b")));
  EXPECT_EQ(s().GetSenderKey(bg, "g@g.us", "1:0").value(), pv::toBytes("b"));
  EXPECT_TRUE(s().GetSenderKey(bg, "h@g.us", "1:0").value().empty());
  // Statements inside a caller's transaction are undone with it.
  auto st = s().DoDecryptionTxn(bg, [&](Ctx tx) -> pv::Status {
    if (auto r = s().PutSession(tx, "9:0", pv::view("x")); !r) return r;
    // PutManySessions succeeds here, yet its row must vanish with the outer transaction. Both
    // writes take tx, not bg, to be part of it.
    if (auto r = s().PutManySessions(tx, {{"8:0", pv::toBytes("y")}}); !r) return r;
    return pv::fail("handler failed");
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(s().HasSession(bg, "9:0").value());
  EXPECT_FALSE(s().HasSession(bg, "8:0").value());
}

}  // namespace
}  // namespace tandri::store
