// SQLStore's app-state keys, versions and mutation MACs.
#include <gtest/gtest.h>

#include "tandri/store/sqlstore/tests/store_fixture.hpp"

namespace tandri::store {
namespace {

class AppStateTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    device = storedDevice();
  }
  SQLStore& s() { return store(*device); }
  std::shared_ptr<Device> device;
};

// A 32-byte value that carries i in its first two bytes, low byte first, with tag in the other 30.
// Values of i up to 65535 stay distinct: mac(1000) begins 0xe8 0x03.
pv::Bytes mac(int i, uint8_t tag = 0) {
  pv::Bytes b(32, tag);
  b[0] = static_cast<uint8_t>(i);
  b[1] = static_cast<uint8_t>(i >> 8);
  return b;
}

TEST_F(AppStateTest, SyncKeysAreReplacedOnlyByNewerOnes) {
  EXPECT_TRUE(s().GetLatestAppStateSyncKeyID(bg).value().empty());
  EXPECT_FALSE(s().GetAppStateSyncKey(bg, pv::view("k1")).value());
  ASSERT_TRUE(s().PutAppStateSyncKey(bg, pv::view("k1"), {pv::toBytes("data"), pv::toBytes("fp"), 100}));
  // The cases run in order against the row stored with timestamp 100: 100 and 99 succeed as calls
  // but leave "data" in place, and 101 replaces it.
  struct Case { int64_t ts; const char* data; const char* want; } cases[] = {
      {100, "equal", "data"}, {99, "older", "data"}, {101, "newer", "newer"}};
  for (auto c : cases) {
    ASSERT_TRUE(s().PutAppStateSyncKey(bg, pv::view("k1"), {pv::toBytes(c.data), pv::toBytes("fp2"), c.ts}));
    EXPECT_EQ(s().GetAppStateSyncKey(bg, pv::view("k1")).value()->Data, pv::toBytes(c.want)) << c.ts;
  }
  // The fingerprint follows the data: "fp2" came with the refused writes too, but took effect with
  // the newer one.
  EXPECT_EQ(s().GetAppStateSyncKey(bg, pv::view("k1")).value()->Fingerprint, pv::toBytes("fp2"));
  // Timestamp 500 against k1's 101 makes k2 the latest key.
  ASSERT_TRUE(s().PutAppStateSyncKey(bg, pv::view("k2"), {pv::toBytes("x"), pv::toBytes("f"), 500}));
  EXPECT_EQ(s().GetLatestAppStateSyncKeyID(bg).value(), pv::toBytes("k2"));
  EXPECT_EQ(s().GetAllAppStateSyncKeys(bg).value().size(), 2u);
}

// A name without a row reads as version 0 with 128 zero bytes and no error, so a first sync needs
// no special case.
TEST_F(AppStateTest, VersionReadRule) {
  auto none = s().GetAppStateVersion(bg, "regular").value();
  EXPECT_EQ(none.version, 0u);
  EXPECT_EQ(none.hash, pv::Bytes(128, 0));
  ASSERT_TRUE(s().PutAppStateVersion(bg, "regular", 7, pv::Bytes(128, 0xab)));
  auto v = s().GetAppStateVersion(bg, "regular").value();
  EXPECT_EQ(v.version, 7u);
  EXPECT_EQ(v.hash, pv::Bytes(128, 0xab));
  // Version 0 can be written but is refused on reading, which keeps a bad row apart from an absent
  // one.
  ASSERT_TRUE(s().PutAppStateVersion(bg, "regular", 0, pv::Bytes(128, 0x01)));
  auto zero = s().GetAppStateVersion(bg, "regular");
  ASSERT_FALSE(zero);
  std::string hex;
  for (int i = 0; i < 128; i++) hex += "01";
  EXPECT_EQ(zero.error().message(), "invalid saved app state version 0 for name regular (hash " + hex + ")");
}

TEST_F(AppStateTest, MutationMACsInBatchesRolledBackTogether) {
  // The MACs need a version row for their name; the last check of this test shows the put failing
  // without one.
  ASSERT_TRUE(s().PutAppStateVersion(bg, "regular", 5, pv::Bytes(128, 1)));
  std::vector<AppStateMutationMAC> macs;
  for (int i = 0; i < 1000; i++) macs.push_back({mac(i), mac(i, 0xee)});
  macs[900].IndexMAC = macs[850].IndexMAC;  // a duplicate inside the third batch
  auto st = s().PutAppStateMutationMACs(bg, "regular", 5, macs);
  ASSERT_FALSE(st);
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_app_state_mutation_macs"), 0) << "the first two batches are rolled back";
  macs[900].IndexMAC = mac(900);
  ASSERT_TRUE(s().PutAppStateMutationMACs(bg, "regular", 5, macs));
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_app_state_mutation_macs"), 1000);
  EXPECT_TRUE(s().PutAppStateMutationMACs(bg, "regular", 6, {}));

  // The same index MAC under version 7 becomes a second row beside that of version 5, making 1001
  // rows. The saved version is still 5, so the two numbers need not match.
  ASSERT_TRUE(s().PutAppStateMutationMACs(bg, "regular", 7, {{mac(3), mac(3, 0x77)}}));
  EXPECT_EQ(s().GetAppStateMutationMAC(bg, "regular", mac(3)).value(), mac(3, 0x77)) << "the highest version wins";
  EXPECT_TRUE(s().GetAppStateMutationMAC(bg, "regular", mac(5000)).value().empty());

  // Deleting a caller's whole list, longer than one statement takes, whatever the version.
  std::vector<pv::Bytes> del;
  // Covers mac(0) to mac(998). mac(3) has two rows, so 1000 of the 1001 go and mac(999) is left.
  for (int i = 0; i < 999; i++) del.push_back(mac(i));
  ASSERT_TRUE(s().DeleteAppStateMutationMACs(bg, "regular", del));
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_app_state_mutation_macs"), 1);
  ASSERT_TRUE(s().DeleteAppStateVersion(bg, "regular"));
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_app_state_mutation_macs"), 0) << "the version takes its MACs along";
  EXPECT_FALSE(s().PutAppStateMutationMACs(bg, "critical", 1, {{mac(1), mac(1)}})) << "no version row";
}

}  // namespace
}  // namespace tandri::store
