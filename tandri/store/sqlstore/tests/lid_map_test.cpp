// The LID map: lookups in both directions with their caches, re-pairing, batches, and the caches
// following only committed pairs.
#include "tandri/store/sqlstore/lid_map.hpp"

#include <gtest/gtest.h>

#include "tandri/store/sqlstore/tests/recording_logger.hpp"
#include "tandri/store/sqlstore/upgrades/upgrade.hpp"
#include "tandri/store/sqlstore/tests/store_fixture.hpp"

namespace tandri::store {
namespace {

using testing::jid;

class LIDMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(upgrades::Upgrade(bg, *t.db));
    map = std::make_shared<CachedLIDMap>(t.db, log);
  }
  std::string rows() {
    std::string out;
    const auto r = t.db->query(bg, "SELECT lid, pn FROM tandri_lid_map ORDER BY lid").value();
    for (const auto& row : r) out += std::get<std::string>(row[0]) + "=" + std::get<std::string>(row[1]) + ";";
    return out;
  }
  const Context bg = Context::background();
  testing::TempDB t;
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<CachedLIDMap> map;
};

TEST_F(LIDMapTest, LookupsCarryTheDeviceAndRememberMisses) {
  ASSERT_TRUE(map->PutLIDMapping(bg, jid("L1@lid"), jid("111@s.whatsapp.net")));
  EXPECT_EQ(map->GetLIDForPN(bg, jid("111:5@s.whatsapp.net")).value(), jid("L1:5@lid"));
  EXPECT_EQ(map->GetPNForLID(bg, jid("L1:7@lid")).value(), jid("111:7@s.whatsapp.net"));

  EXPECT_EQ(map->GetLIDForPN(bg, jid("222@s.whatsapp.net")).value(), JID{});
  t.exec("INSERT INTO tandri_lid_map VALUES ('L2', '222')");  // written behind the map's back
  EXPECT_EQ(map->GetLIDForPN(bg, jid("222@s.whatsapp.net")).value(), JID{}) << "the miss is remembered, no query";
  ASSERT_TRUE(map->PutLIDMapping(bg, jid("L2@lid"), jid("222@s.whatsapp.net")));
  EXPECT_EQ(map->GetLIDForPN(bg, jid("222@s.whatsapp.net")).value(), jid("L2@lid"));

  auto bad = map->GetLIDForPN(bg, jid("L1@lid"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid GetLIDForPN call with non-PN JID L1@lid");
  EXPECT_EQ(map->GetPNForLID(bg, jid("1@s.whatsapp.net")).error().message(),
            "invalid GetPNForLID call with non-LID JID 1@s.whatsapp.net");
  EXPECT_EQ(map->PutLIDMapping(bg, jid("1@s.whatsapp.net"), jid("L1@lid")).error().message(),
            "invalid PutLIDMapping call 1@s.whatsapp.net/L1@lid");
}

TEST_F(LIDMapTest, RepairingEitherSide) {
  struct Case { const char* first[2]; const char* second[2]; const char* rows; const char* goneLID; const char* gonePN; } cases[] = {
      // A phone number moves to a new LID: the old LID no longer maps.
      {{"L1@lid", "1@s.whatsapp.net"}, {"L2@lid", "1@s.whatsapp.net"}, "L2=1;", "L1@lid", nullptr},
      // A LID moves to a new phone number: the old number no longer maps.
      {{"L1@lid", "1@s.whatsapp.net"}, {"L1@lid", "2@s.whatsapp.net"}, "L1=2;", nullptr, "1@s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    t.exec("DELETE FROM tandri_lid_map");
    map = std::make_shared<CachedLIDMap>(t.db, log);
    ASSERT_TRUE(map->PutLIDMapping(bg, jid(c.first[0]), jid(c.first[1])));
    ASSERT_TRUE(map->GetLIDForPN(bg, jid(c.first[1])));  // warm both caches
    ASSERT_TRUE(map->PutLIDMapping(bg, jid(c.second[0]), jid(c.second[1])));
    EXPECT_EQ(rows(), c.rows);
    if (c.goneLID) {
      EXPECT_EQ(map->GetPNForLID(bg, jid(c.goneLID)).value(), JID{}) << c.rows;
    }
    if (c.gonePN) {
      EXPECT_EQ(map->GetLIDForPN(bg, jid(c.gonePN)).value(), JID{}) << c.rows;
    }
    EXPECT_EQ(map->GetLIDForPN(bg, jid(c.second[1])).value(), jid(c.second[0]));
  }
}

TEST_F(LIDMapTest, Batches) {
  auto st = map->PutManyLIDMappings(bg, {{jid("L1@lid"), jid("1@s.whatsapp.net")},
                                         {jid("L1@lid"), jid("1@s.whatsapp.net")},
                                         {jid("1@s.whatsapp.net"), jid("L9@lid")}});
  ASSERT_TRUE(st);
  EXPECT_EQ(rows(), "L1=1;");
  EXPECT_TRUE(map->PutManyLIDMappings(bg, {{JID{}, JID{}}})) << "a batch skips invalid entries, also alone";
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("DEBUG Ignoring invalid entry in PutManyLIDMappings", 0), 0u) << lines[0];

  ASSERT_TRUE(map->PutLIDMapping(bg, jid("L2@lid"), jid("2@s.whatsapp.net")));
  t.exec("INSERT INTO tandri_lid_map VALUES ('L3', '3')");
  auto [got, err] = map->GetManyLIDsForPNs(bg, {jid("1:4@s.whatsapp.net"), jid("3@s.whatsapp.net"), jid("4@s.whatsapp.net"),
                                                 jid("120363@g.us"), jid("1:2@s.whatsapp.net")});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at(jid("1:4@s.whatsapp.net")), jid("L1:4@lid"));
  EXPECT_EQ(got.at(jid("1:2@s.whatsapp.net")), jid("L1:2@lid"));
  EXPECT_EQ(got.at(jid("3@s.whatsapp.net")), jid("L3@lid")) << "read from the table";
  EXPECT_TRUE(map->GetManyLIDsForPNs(bg, {}).LIDs.empty());

  // 5,000 pairs in one call, and as many phone numbers in one lookup.
  std::vector<LIDMapping> many;
  std::vector<JID> pns;
  for (int i = 0; i < 5000; i++) {
    many.push_back({jid("9" + std::to_string(i) + "@lid"), jid("8" + std::to_string(i) + "@s.whatsapp.net")});
    pns.push_back(many.back().PN);
  }
  ASSERT_TRUE(map->PutManyLIDMappings(bg, many));
  auto fresh = std::make_shared<CachedLIDMap>(t.db, log);
  EXPECT_EQ(fresh->GetManyLIDsForPNs(bg, pns).LIDs.size(), 5000u);
}

TEST_F(LIDMapTest, BatchLookupKeepsWhatItFoundBeforeAnError) {
  ASSERT_TRUE(map->PutLIDMapping(bg, jid("L1@lid"), jid("1@s.whatsapp.net")));  // cached
  t.exec("INSERT INTO tandri_lid_map VALUES ('L2', '2')");
  // A row that cannot be read: a NULL LID (the column allows it). Rows are read in phone-number
  // order, so the row of 2 comes before it.
  t.exec("INSERT INTO tandri_lid_map VALUES (NULL, '3')");
  auto [got, err] = map->GetManyLIDsForPNs(bg, {jid("1:1@s.whatsapp.net"), jid("2@s.whatsapp.net"), jid("3@s.whatsapp.net")});
  ASSERT_TRUE(err);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[jid("1:1@s.whatsapp.net")], jid("L1:1@lid")) << "from the cache";
  EXPECT_EQ(got[jid("2@s.whatsapp.net")], jid("L2@lid")) << "read before the bad row";
  t.exec("DELETE FROM tandri_lid_map WHERE lid='L2'");
  EXPECT_EQ(map->GetLIDForPN(bg, jid("2@s.whatsapp.net")).value(), jid("L2@lid")) << "and cached";
}

TEST_F(LIDMapTest, CachesFollowOnlyCommittedPairs) {
  auto c = Container::NewWithDB(t.db, "sqlite3", log).value();
  auto d = c->NewDevice();
  testing::pair(*d, "5@s.whatsapp.net");
  ASSERT_TRUE(c->PutDevice(bg, *d));
  auto lids = c->LIDMap();

  // Stored inside a decryption transaction that then fails: neither the table nor the cache keeps it.
  auto st = d->EventBuffer->DoDecryptionTxn(bg, [&](Ctx tx) -> pv::Status {
    if (auto s = lids->PutLIDMapping(tx, jid("L7@lid"), jid("7@s.whatsapp.net")); !s) return s;
    return pv::fail("handler failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(lids->GetLIDForPN(bg, jid("7@s.whatsapp.net")).value(), JID{});

  // The same in a transaction that commits: lookups see it once it is committed, also where
  // the cache remembered the miss.
  ASSERT_TRUE(lids->GetLIDForPN(bg, jid("8@s.whatsapp.net")));
  ASSERT_TRUE(d->EventBuffer->DoDecryptionTxn(bg, [&](Ctx tx) { return lids->PutLIDMapping(tx, jid("L8@lid"), jid("8@s.whatsapp.net")); }));
  EXPECT_EQ(lids->GetLIDForPN(bg, jid("8@s.whatsapp.net")).value(), jid("L8@lid"));
  t.exec("DELETE FROM tandri_lid_map");  // only the cache can answer now: it was filled
  EXPECT_EQ(lids->GetLIDForPN(bg, jid("8@s.whatsapp.net")).value(), jid("L8@lid"));

  // A transaction begun outside the store: its rollback leaves no trace in the cache either.
  ASSERT_TRUE(lids->GetLIDForPN(bg, jid("9@s.whatsapp.net")));  // cached as unknown
  auto foreign = t.db->doTxn(bg, [&](const Context& tx) -> pv::Status {
    if (auto s = lids->PutLIDMapping(tx, jid("L9@lid"), jid("9@s.whatsapp.net")); !s) return s;
    return pv::fail("rolled back");
  });
  ASSERT_FALSE(foreign);
  EXPECT_EQ(lids->GetLIDForPN(bg, jid("9@s.whatsapp.net")).value(), JID{});
  ASSERT_TRUE(t.db->doTxn(bg, [&](const Context& tx) { return lids->PutLIDMapping(tx, jid("L9@lid"), jid("9@s.whatsapp.net")); }));
  EXPECT_EQ(lids->GetLIDForPN(bg, jid("9@s.whatsapp.net")).value(), jid("L9@lid")) << "read again after the commit";
}

}  // namespace
}  // namespace tandri::store
