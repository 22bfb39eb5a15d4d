// SQLStore's contacts with their cache, chat settings, message secrets, privacy tokens, the NCT
// salt, and the two event buffers.
#include <gtest/gtest.h>

#include "tandri/store/sqlstore/tests/recording_logger.hpp"
#include "tandri/store/sqlstore/sql_util.hpp"
#include "tandri/store/sqlstore/tests/store_fixture.hpp"

namespace tandri::store {
namespace {

using testing::jid;
using namespace std::chrono_literals;

// The tests use a store of their own, s_, on the fixture's database and the stored device's ID. It
// gets the recording logger and the fixture's clock, so a test can check log lines and move time
// by hand.
class ChatDataTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    device = storedDevice();
    log = std::make_shared<testing::RecordingLogger>();
    s_ = std::make_shared<SQLStore>(SQLStoreEnv{t.db, log, &clock}, *device->ID);
  }
  SQLStore& s() { return *s_; }
  std::shared_ptr<Device> device;
  std::shared_ptr<testing::RecordingLogger> log;
  std::shared_ptr<SQLStore> s_;
};

TEST_F(ChatDataTest, PushNamesAndTheContactCache) {
  const JID alice = jid("1@s.whatsapp.net");
  auto none = s().GetContact(bg, alice).value();
  EXPECT_FALSE(none.Found);
  auto first = s().PutPushName(bg, alice, "Alice").value();
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.previous, "");
  auto same = s().PutPushName(bg, alice, "Alice").value();
  EXPECT_FALSE(same.changed);
  // Changes the row without going through the store, so cache and table differ and the next calls
  // show which of the two each one reads.
  t.exec("UPDATE tandri_contacts SET push_name='changed behind the cache'");
  auto got = s().GetContact(bg, alice).value();
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.PushName, "Alice") << "answered from the cache";
  auto renamed = s().PutPushName(bg, alice, "Al").value();
  EXPECT_TRUE(renamed.changed);
  EXPECT_EQ(renamed.previous, "changed behind the cache") << "the stored name, read in the write's transaction";
  EXPECT_EQ(s().PutBusinessName(bg, alice, "Shop").value().changed, true);
  ASSERT_TRUE(s().PutContactName(bg, alice, "Alice", "Alice A"));
  // One row holds all three names: each put leaves the columns of the others as they were.
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_contacts WHERE push_name='Al' AND business_name='Shop' AND full_name='Alice A'"), 1);
}

TEST_F(ChatDataTest, BatchesOfContactNames) {
  std::vector<ContactEntry> entries;
  // Users 100 to 799, so the entry for user 100 added below is the one duplicate: 701 entries, 700
  // rows, one warning.
  for (int i = 0; i < 700; i++) entries.push_back({jid(std::to_string(100 + i) + "@s.whatsapp.net"), "F", "F L"});
  entries.push_back({jid("100@s.whatsapp.net"), "Later", "Later Entry"});
  // This caches the contact as not found; were that entry to survive the batch, the read below
  // would miss the new name.
  ASSERT_TRUE(s().GetContact(bg, jid("100@s.whatsapp.net")));  // cached before the batch
  ASSERT_TRUE(s().PutAllContactNames(bg, entries));
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_contacts"), 700);
  EXPECT_EQ(s().GetContact(bg, jid("100@s.whatsapp.net")).value().FirstName, "Later") << "later entry wins, cache emptied";
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN 1 duplicate contacts found in PutAllContactNames");

  // The rule for duplicates is the reverse of the one for names above: here the earlier entry is
  // kept.
  ASSERT_TRUE(s().PutManyRedactedPhones(bg, {{jid("100@s.whatsapp.net"), "+1***01"}, {jid("100@s.whatsapp.net"), "+1***99"}}));
  EXPECT_EQ(s().GetContact(bg, jid("100@s.whatsapp.net")).value().RedactedPhone, "+1***01") << "first entry wins";
  EXPECT_EQ(s().GetAllContacts(bg).value().size(), 700u);
}

TEST_F(ChatDataTest, ChatSettingsChangeOnlyTheirColumn) {
  const JID chat = jid("120363@g.us");
  // Forever is stored as -1 and the unset time as 0; other times are cut to whole seconds, so the
  // 900ms are dropped.
  struct Case { TimePoint at; int64_t stored; } cases[] = {
      {MutedForever(), -1}, {TimePoint{}, 0}, {sql::fromUnixSeconds(1893456000) + 900ms, 1893456000}};
  for (auto c : cases) {
    ASSERT_TRUE(s().PutMutedUntil(bg, chat, c.at));
    EXPECT_EQ(t.count("SELECT muted_until FROM tandri_chat_settings"), c.stored);
  }
  ASSERT_TRUE(s().PutPinned(bg, chat, true));
  ASSERT_TRUE(s().PutArchived(bg, chat, true));
  EXPECT_EQ(t.count("SELECT muted_until FROM tandri_chat_settings"), 1893456000);
  // The chat has a row by now, but no root secret ID: that reads as an empty string, not as an
  // error.
  EXPECT_EQ(s().GetWASARootSecretID(bg, chat).value(), "");
  ASSERT_TRUE(s().PutWASARootSecretID(bg, chat, "root-1"));
  EXPECT_EQ(s().GetWASARootSecretID(bg, chat).value(), "root-1");
  auto settings = s().GetChatSettings(bg, chat).value();
  EXPECT_TRUE(settings.Found && settings.Pinned && settings.Archived);
  EXPECT_EQ(settings.MutedUntil, sql::fromUnixSeconds(1893456000));
  // The stored -1 must turn back into MutedForever and not into a time one second before the
  // epoch.
  ASSERT_TRUE(s().PutMutedUntil(bg, chat, MutedForever()));
  EXPECT_EQ(s().GetChatSettings(bg, chat).value().MutedUntil, MutedForever());
}

TEST_F(ChatDataTest, MessageSecretsUnderEitherAddress) {
  const JID chatPN = jid("1@s.whatsapp.net"), senderPN = jid("2:3@s.whatsapp.net");
  ASSERT_TRUE(s().PutMessageSecret(bg, chatPN, senderPN, "MSG1", pv::view("first")));
  ASSERT_TRUE(s().PutMessageSecret(bg, chatPN, senderPN, "MSG1", pv::view("second")));
  // Stored for sender 2:3 and asked for as 2: the device number plays no part in the lookup.
  auto direct = s().GetMessageSecret(bg, chatPN, jid("2@s.whatsapp.net"), "MSG1").value();
  EXPECT_EQ(direct.secret, pv::toBytes("first")) << "the first secret stays";
  // No pair links the LIDs to the phone numbers yet, so the lookup succeeds with an empty secret.
  EXPECT_TRUE(s().GetMessageSecret(bg, jid("L1@lid"), jid("L2@lid"), "MSG1").value().secret.empty());
  // Both the chat and the sender need a pair, as the next lookup gives both as LIDs.
  ASSERT_TRUE(device->LIDs->PutManyLIDMappings(bg, {{jid("L1@lid"), chatPN}, {jid("L2@lid"), jid("2@s.whatsapp.net")}}));
  auto viaLID = s().GetMessageSecret(bg, jid("L1@lid"), jid("L2:3@lid"), "MSG1").value();
  EXPECT_EQ(viaLID.secret, pv::toBytes("first"));
  EXPECT_EQ(viaLID.sender, jid("2@s.whatsapp.net")) << "the address it was stored under";
  // Entries without a sender or a message ID are passed over and the call still succeeds; MSG2
  // joins MSG1, hence two rows.
  ASSERT_TRUE(s().PutMessageSecrets(bg, {{jid("1@s.whatsapp.net"), JID{}, "SKIP", pv::toBytes("x")},
                                         {jid("1@s.whatsapp.net"), jid("2@s.whatsapp.net"), "", pv::toBytes("x")},
                                         {jid("1@s.whatsapp.net"), jid("2@s.whatsapp.net"), "MSG2", pv::toBytes("kept")}}));
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_message_secrets"), 2);
}

TEST_F(ChatDataTest, PrivacyTokens) {
  const JID pn = jid("1@s.whatsapp.net"), lid = jid("L1@lid");
  const TimePoint t100 = sql::fromUnixSeconds(100), t90 = sql::fromUnixSeconds(90);
  ASSERT_TRUE(s().PutPrivacyTokens(bg, {{pn, pv::toBytes("a"), t100, sql::fromUnixSeconds(50)}}));
  // A token older than the stored one, 90 against 100, is ignored without an error.
  ASSERT_TRUE(s().PutPrivacyTokens(bg, {{pn, pv::toBytes("older"), t90, {}}}));
  EXPECT_EQ(s().GetPrivacyToken(bg, pn).value()->Token, pv::toBytes("a"));
  // Device 1:2 shares the row of user 1, and the empty sender time means none was given.
  ASSERT_TRUE(s().PutPrivacyTokens(bg, {{jid("1:2@s.whatsapp.net"), pv::toBytes("b"), t100, {}}}));
  auto tok = s().GetPrivacyToken(bg, pn).value();
  EXPECT_EQ(tok->Token, pv::toBytes("b")) << "an equal timestamp replaces";
  EXPECT_EQ(tok->SenderTimestamp, sql::fromUnixSeconds(50)) << "and keeps the stored sender time";

  ASSERT_TRUE(device->LIDs->PutLIDMapping(bg, lid, pn));
  // Kept as a row of its own under the LID. A read by phone number considers both rows, and 200
  // beats 100.
  ASSERT_TRUE(s().PutPrivacyTokens(bg, {{lid, pv::toBytes("lid"), sql::fromUnixSeconds(200), {}}}));
  auto newest = s().GetPrivacyToken(bg, pn).value();
  EXPECT_EQ(newest->Token, pv::toBytes("lid")) << "the newer of the two identities";
  // The token comes from the LID's row, but is returned under the address that was asked for.
  EXPECT_EQ(newest->User, pn);
  // The sender time is that of the winning row, which has none; the 50 of the phone number's row
  // is not carried over.
  EXPECT_FALSE(newest->SenderTimestamp != TimePoint{});
  EXPECT_FALSE(s().GetPrivacyToken(bg, jid("3@s.whatsapp.net")).value());

  // A caller's whole list, beyond one statement's parameters, in one transaction.
  std::vector<PrivacyToken> many;
  for (int i = 0; i < 1000; i++) many.push_back({jid(std::to_string(5000 + i) + "@s.whatsapp.net"), pv::toBytes("t"), t90, {}});
  ASSERT_TRUE(s().PutPrivacyTokens(bg, many));
  // The 1000 new rows and the two for pn and lid.
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_privacy_tokens"), 1002);
  // The cut-off is 100: the 1000 rows at 90 go, while pn at exactly 100 and lid at 200 stay.
  EXPECT_EQ(s().DeleteExpiredPrivacyTokens(bg, t100).value(), 1000) << "rows at the cut-off stay";
}

// A device has one salt: a second put replaces the first, and a missing or deleted salt reads as
// empty without an error.
TEST_F(ChatDataTest, NCTSalt) {
  EXPECT_TRUE(s().GetNCTSalt(bg).value().empty());
  ASSERT_TRUE(s().PutNCTSalt(bg, pv::view("salt1")));
  ASSERT_TRUE(s().PutNCTSalt(bg, pv::view("salt2")));
  EXPECT_EQ(s().GetNCTSalt(bg).value(), pv::toBytes("salt2"));
  ASSERT_TRUE(s().DeleteNCTSalt(bg));
  EXPECT_TRUE(s().GetNCTSalt(bg).value().empty());
}

TEST_F(ChatDataTest, EventBuffersAndTheirExpiry) {
  const pv::Bytes h1(32, 1), h2(32, 2);
  EXPECT_FALSE(s().GetBufferedEvent(bg, h1).value());
  const TimePoint inserted = clock.now();
  // The server time is kept in whole seconds, so the 600ms are lost, while the insert time keeps
  // its milliseconds.
  ASSERT_TRUE(s().PutBufferedEvent(bg, h1, pv::view("plain"), sql::fromUnixSeconds(1700000000) + 600ms));
  auto e = s().GetBufferedEvent(bg, h1).value();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Plaintext, pv::toBytes("plain"));
  EXPECT_EQ(e->ServerTime, sql::fromUnixSeconds(1700000000));
  EXPECT_EQ(e->InsertTime, std::chrono::floor<std::chrono::milliseconds>(inserted));
  EXPECT_FALSE(s().PutBufferedEvent(bg, h1, pv::view("again"), TimePoint{})) << "a hash is buffered once";
  // Clearing empties the plaintext but keeps the row, so the hash is still known as seen.
  ASSERT_TRUE(s().ClearBufferedEventPlaintext(bg, h1));
  EXPECT_TRUE(s().GetBufferedEvent(bg, h1).value()->Plaintext.empty());

  // Another device's old row goes too; rows younger than 14 days stay.
  auto other = storedDevice("999:1@s.whatsapp.net");
  // A second device's store on the same database and clock, to show which clean-ups reach beyond
  // the calling device.
  SQLStore otherStore(SQLStoreEnv{t.db, log, &clock}, *other->ID);
  clock.advance(24h);
  ASSERT_TRUE(otherStore.PutBufferedEvent(bg, h2, pv::view("other"), TimePoint{}));
  clock.advance(14 * 24h);  // h1 is 15 days old, h2 14 days
  ASSERT_TRUE(s().DeleteOldBufferedHashes(bg));
  EXPECT_FALSE(s().GetBufferedEvent(bg, h1).value());
  EXPECT_TRUE(otherStore.GetBufferedEvent(bg, h2).value()) << "exactly at the cut-off stays";
  clock.advance(1ms);
  ASSERT_TRUE(s().DeleteOldBufferedHashes(bg));
  EXPECT_FALSE(otherStore.GetBufferedEvent(bg, h2).value());

  const JID chat = jid("1@s.whatsapp.net"), lidChat = jid("L1@lid");
  ASSERT_TRUE(s().AddOutgoingEvent(bg, chat, "M1", "wa", pv::view("v1")));
  // The same chat and message ID again: the later format and plaintext replace the earlier ones.
  ASSERT_TRUE(s().AddOutgoingEvent(bg, chat, "M1", "fb", pv::view("v2")));
  ASSERT_TRUE(otherStore.AddOutgoingEvent(bg, chat, "M1", "wa", pv::view("theirs")));
  // Nothing is stored under lidChat; the event is found under the second address. With that one
  // empty, the next lookup ends in ErrNoRows.
  auto out = s().GetOutgoingEvent(bg, lidChat, chat, "M1").value();
  EXPECT_EQ(out.format, "fb");
  EXPECT_EQ(out.plaintext, pv::toBytes("v2"));
  auto missing = s().GetOutgoingEvent(bg, lidChat, JID{}, "M1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pv::is(missing.error(), ErrNoRows));
  // One millisecond past seven days. Unlike the clean-up of buffered hashes, this one is limited
  // to the calling device's rows.
  clock.advance(7 * 24h + 1ms);
  ASSERT_TRUE(s().DeleteOldOutgoingEvents(bg));
  EXPECT_FALSE(s().GetOutgoingEvent(bg, chat, JID{}, "M1"));
  EXPECT_TRUE(otherStore.GetOutgoingEvent(bg, chat, JID{}, "M1")) << "another device's rows stay";
}

// Writes of two different stores join one transaction through the tx they are given; the error
// returned afterwards undoes both and reaches the caller with its message unchanged.
TEST_F(ChatDataTest, DecryptionTransactionRollsBackEveryStore) {
  auto st = device->EventBuffer->DoDecryptionTxn(bg, [&](Ctx tx) -> pv::Status {
    if (auto r = device->Sessions->PutSession(tx, "1:0", pv::view("s")); !r) return r;
    if (auto r = device->EventBuffer->PutBufferedEvent(tx, pv::Bytes(32, 9), pv::view("p"), TimePoint{}); !r) return r;
    return pv::fail("handler failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "handler failed");
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_sessions"), 0);
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_event_buffer"), 0);
}

}  // namespace
}  // namespace tandri::store
