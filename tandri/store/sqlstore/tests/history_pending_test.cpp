// The pending history-sync notifications of a device: kept once per key with their attempts,
// in arrival order, per device, and gone with their device. And both pending tables (history,
// app state), made on first use, are made again after a rollback that took their creation back.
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

// The first write of each table runs in a transaction that then fails (as a receive batch's
// stanza can): the table's creation goes with it, and the next write, alone, must make it again.
TEST_F(HistoryPending, ATableWhoseCreationWasRolledBackIsMadeAgain) {
  auto d = storedDevice();
  const pv::Error undo = pv::Error::make("rolled back");
  auto inFailedTxn = [&](const std::function<bool()>& write) {
    auto st = t.db->doTxn(bg, [&](const Context&) -> pv::Status {
      EXPECT_TRUE(write());
      return pv::fail(undo);
    });
    EXPECT_FALSE(st);
  };
  inFailedTxn([&] { return d->PendingHistory->PutPendingHistorySync(bg, b("k"), b("n")).has_value(); });
  ASSERT_TRUE(d->PendingHistory->PutPendingHistorySync(bg, b("k"), b("n")));
  EXPECT_EQ(d->PendingHistory->GetPendingHistorySyncs(bg).value().size(), 1u);

  const std::vector<PendingAppStateMutation> rows{{0, "regular_low", false, b("m")}};
  inFailedTxn([&] { return d->PendingAppState->PutPendingAppState(bg, rows).has_value(); });
  ASSERT_TRUE(d->PendingAppState->PutPendingAppState(bg, rows));
  EXPECT_EQ(d->PendingAppState->GetPendingAppState(bg).value().size(), 1u);
}

}  // namespace
}  // namespace tandri::store::testing
