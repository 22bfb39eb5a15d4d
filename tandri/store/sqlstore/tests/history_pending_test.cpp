// The pending history-sync notifications of a device: kept once per key with their attempts,
// in arrival order, per device, and gone with their device.
#include "tandri/store/sqlstore/tests/store_fixture.hpp"

namespace tandri::store::testing {
namespace {

using HistoryPending = StoreFixture;

pv::Bytes b(std::string_view s) { return pv::Bytes(s.begin(), s.end()); }

TEST_F(HistoryPending, KeepsOncePerKeyInOrderPerDevice) {
  auto d = storedDevice();
  auto other = storedDevice("5550000:1@s.whatsapp.net");
  auto& p = *d->PendingHistory;
  ASSERT_TRUE(p.PutPendingHistorySync(bg, b("k2"), b("second")));
  ASSERT_TRUE(p.PutPendingHistorySync(bg, b("k1"), b("first")));
  ASSERT_TRUE(other->PendingHistory->PutPendingHistorySync(bg, b("k1"), b("theirs")));
  EXPECT_EQ(p.NoteHistorySyncAttempt(bg, b("k1")).value(), 1);
  EXPECT_EQ(p.NoteHistorySyncAttempt(bg, b("k1")).value(), 2);
  ASSERT_TRUE(p.PutPendingHistorySync(bg, b("k1"), b("again"))) << "a second put keeps the first entry";

  auto all = p.GetPendingHistorySyncs(bg).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key, b("k2"));
  EXPECT_EQ(all[0].attempts, 0);
  EXPECT_EQ(all[1].notification, b("first"));
  EXPECT_EQ(all[1].attempts, 2);

  ASSERT_TRUE(p.DeletePendingHistorySync(bg, b("k2")));
  EXPECT_EQ(p.GetPendingHistorySyncs(bg).value().size(), 1u);
  EXPECT_EQ(other->PendingHistory->GetPendingHistorySyncs(bg).value().size(), 1u) << "another device's entry stays";

  // Across a reopen of the database, then gone with the device.
  t.reopen();
  open();
  auto reread = container->GetAllDevices(bg).value();
  std::shared_ptr<Device> same;
  for (auto& dev : reread) {
    if (dev->ID == d->ID) same = dev;
  }
  ASSERT_TRUE(same);
  EXPECT_EQ(same->PendingHistory->GetPendingHistorySyncs(bg).value().size(), 1u);
  ASSERT_TRUE(same->Delete(bg));
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_history_sync_pending WHERE our_jid='1234567890:5@s.whatsapp.net'"), 0);
}

}  // namespace
}  // namespace tandri::store::testing
