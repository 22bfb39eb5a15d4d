// Privacy settings, status privacy and status recipients against the loopback server.
#include "tandri/tests/lookups_fixture.hpp"

namespace tandri::lookuptest {
namespace {

// Checks how the client fetches and caches privacy settings and how it picks the recipients of a
// status. Each test scripts the server's answer to a query, calls the client, then compares the
// result with the query count, the log or the events. State carries over inside a test: the cached
// settings, the stored contacts and the last scripted answer all shape the later steps, so their
// order matters.
Node el(std::string tag, AttrMap attrs = {}, NodeContent content = {}) {
  return Node{std::move(tag), std::move(attrs), std::move(content)};
}
Node category(std::string name, std::string value) { return el("category", AttrMap{{"name", name}, {"value", value}}); }
using testing::statusPrivacyList;

// Every test starts connected, so its queries can reach the loopback server.
class Privacy : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    connect();
  }
};

TEST_F(Privacy, SettingsAreFetchedOnceAndPatchedByNotifications) {
  lookups->answer("privacy", "s.whatsapp.net",
                  el("privacy", {}, NodeList{category("readreceipts", "none"), category("foo", "all"),
                                             category("last", "contacts"), el("other", AttrMap{{"name", "status"}})}));
  PrivacySettings s = cli->GetPrivacySettings(bg);
  EXPECT_EQ(s.ReadReceipts, "none");
  EXPECT_EQ(s.LastSeen, "contacts");
  // The one child named "status" has the tag "other", so it must not fill Status; the unknown
  // category "foo" is skipped without an error.
  EXPECT_EQ(s.Status, "");
  EXPECT_EQ(s.GroupAdd, "");
  (void)cli->GetPrivacySettings(bg);
  // Two calls but one query: the second is served from the cached record.
  EXPECT_EQ(lookups->count("privacy"), 1);
  auto q = lastQuery("privacy");
  ASSERT_TRUE(q);
  EXPECT_EQ(Client::logText(*q).find("<privacy/>") != std::string::npos, true) << Client::logText(*q);

  // The notification names only "last", so LastSeen goes from "contacts" to "none" while
  // ReadReceipts keeps the "none" that was fetched earlier.
  cli->handlePrivacySettingsNotification(bg, el("privacy", {}, NodeList{category("last", "none")}));
  auto evs = events->snapshot();
  ASSERT_FALSE(evs.empty());
  const auto* e = evs.back()->as<events::PrivacySettings>();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->LastSeenChanged);
  EXPECT_FALSE(e->ReadReceiptsChanged || e->StatusChanged || e->GroupAddChanged || e->OnlineChanged);
  EXPECT_EQ(e->NewSettings.LastSeen, "none");
  EXPECT_EQ(e->NewSettings.ReadReceipts, "none");
  s = cli->GetPrivacySettings(bg);
  EXPECT_EQ(s.LastSeen, "none");
  EXPECT_EQ(s.ReadReceipts, "none");
  // Still one query, so the notification was merged into the cached record without asking the
  // server again.
  EXPECT_EQ(lookups->count("privacy"), 1);

  // Ignoring the cache asks again and replaces the record.
  lookups->answer("privacy", "s.whatsapp.net", el("privacy", {}, NodeList{category("stickers", "all")}));
  auto fresh = cli->TryFetchPrivacySettings(bg, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Stickers, "all");
  // Empty although it was "none" before: a forced fetch replaces the whole record and merges
  // nothing from the old one.
  EXPECT_EQ(fresh->LastSeen, "");
  EXPECT_EQ(cli->GetPrivacySettings(bg).Stickers, "all");
}

TEST_F(Privacy, FailuresLeaveTheRecordEmptyAndEmitNothing) {
  lookups->fail("privacy", "s.whatsapp.net", 500, "internal-server-error");
  // This call has no error to return, so a failed query shows only as empty fields and a log line.
  PrivacySettings s = cli->GetPrivacySettings(bg);
  EXPECT_EQ(s.ReadReceipts, "");
  EXPECT_EQ(log->count("Failed to fetch privacy settings: info query returned status 500", Logger::Level::Error), 1u);
  // With no record cached after the failure, the handler has to fetch first; that fails too, so
  // the change is dropped with its own log message and no event.
  cli->handlePrivacySettingsNotification(bg, el("privacy", {}, NodeList{category("last", "none")}));
  EXPECT_EQ(log->count("Failed to fetch privacy settings when handling change: ", Logger::Level::Error), 1u);
  for (const auto& e : events->snapshot()) EXPECT_NE(e->kind(), events::Kind::PrivacySettings);

  lookups->answerEmpty("privacy", "s.whatsapp.net");
  auto res = cli->TryFetchPrivacySettings(bg, true);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "missing <privacy> element in response to privacy settings query");
}

TEST_F(Privacy, StatusPrivacyAndRecipients) {
  const JID own = jid("1234567890@s.whatsapp.net");
  const JID ann = jid("5550001@s.whatsapp.net"), bob = jid("5550002@s.whatsapp.net"), cid = jid("5550003@s.whatsapp.net");
  // Ann and Bob get contact names while cid gets only a push name, which must not make cid a
  // recipient.
  ASSERT_TRUE(device->Contacts->PutContactName(bg, ann, "Ann", "Ann A"));
  ASSERT_TRUE(device->Contacts->PutContactName(bg, bob, "Bob", "Bob B"));
  (void)device->Contacts->PutPushName(bg, cid, "push only").value();

  // Sorting both sides keeps the comparison independent of the order in which contacts are
  // returned.
  auto sorted = [](std::vector<JID> v) {
    std::sort(v.begin(), v.end(), [](const JID& a, const JID& b) { return a.toString() < b.toString(); });
    return v;
  };

  // No list on the server (404): every named contact, plus the own user.
  auto r = cli->getBroadcastListParticipants(bg, StatusBroadcastJID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sorted(*r), sorted({ann, bob, own}));
  auto def = cli->GetStatusPrivacy(bg).value();
  ASSERT_EQ(def.size(), 1u);
  EXPECT_EQ(def[0].Type, "contacts");
  EXPECT_TRUE(def[0].IsDefault);

  // A default blacklist after a whitelist comes first and excludes its users.
  lookups->answer("status", "s.whatsapp.net",
                  el("privacy", {},
                     NodeList{statusPrivacyList("whitelist", false, {ann}),
                              statusPrivacyList("blacklist", true, {bob})}));
  auto lists = cli->GetStatusPrivacy(bg).value();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].Type, "blacklist");
  EXPECT_EQ(lists[1].Type, "whitelist");
  r = cli->getBroadcastListParticipants(bg, StatusBroadcastJID);
  ASSERT_TRUE(r);
  // The contacts Ann and Bob, less the blacklisted Bob, plus the own user.
  EXPECT_EQ(sorted(*r), sorted({ann, own}));

  // A whitelist is taken in the server's order; the own user (any server) is not added twice.
  lookups->answer("status", "s.whatsapp.net",
                  el("privacy", {}, NodeList{statusPrivacyList("whitelist", true, {bob, jid("1234567890@lid"), ann})}));
  r = cli->getBroadcastListParticipants(bg, StatusBroadcastJID);
  ASSERT_TRUE(r);
  // Compared unsorted because order counts here. The own user is matched by its user part, so the
  // @lid entry suffices and the list stays at three.
  EXPECT_EQ(*r, (std::vector<JID>{bob, jid("1234567890@lid"), ann}));

  lookups->answer("status", "s.whatsapp.net", el("privacy", {}, NodeList{el("list", AttrMap{{"default", "true"}})}));
  auto bad = cli->GetStatusPrivacy(bg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "[didn't find required attribute 'type']");
  auto wrapped = cli->getBroadcastListParticipants(bg, StatusBroadcastJID);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "failed to get status privacy: [didn't find required attribute 'type']");

  // The malformed status answer is still in place, yet the error is the unsupported-list one.
  auto other = cli->getBroadcastListParticipants(bg, jid("123@broadcast"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(pv::is(other.error(), ErrBroadcastListUnsupported));
}

}  // namespace
}  // namespace tandri::lookuptest
