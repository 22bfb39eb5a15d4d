// Privacy tokens that contacts issue to this account, through the notification dispatch of a
// client as the program makes it: the owner each token is stored under, and the children and
// notifications that are skipped.
#include "tandri/tests/notif_fixture.hpp"

namespace tandri::notiftest {
namespace {

using PrivacyTokenNotifications = NotifClient;

Node tokenNotif(TextAttrs attrs, NodeList tokens) {
  Node n = node("notification", attrs, NodeList{node("tokens", {}, std::move(tokens))});
  if (!n.Attrs) n.Attrs.emplace();
  n.Attrs->set("type", std::string("privacy_token"));
  return n;
}
Node token(const char* t, NodeContent content = blob("tok"), const char* type = "trusted_contact") {
  Node n = node("token", {{"type", type}}, std::move(content));
  if (t) n.Attrs->set("t", std::string(t));
  return n;
}

TEST_F(PrivacyTokenNotifications, StoredUnderTheOwner) {
  ASSERT_TRUE(device->LIDs->PutLIDMapping(bg, jid("7799@lid"), jid("4466@s.whatsapp.net")));
  struct Case {
    const char* name;
    Node notif;
    const char* owner;  // where the token must be
    TimePoint ts;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {"sender_lid names the owner", tokenNotif({{"from", "4455:2@s.whatsapp.net"}, {"sender_lid", "7788:1@lid"}}, {token("1700000000")}),
       "7788@lid", TimePoint{} + 1700000000s, ""},
      {"phone-number sender with a known LID", tokenNotif({{"from", "4466@s.whatsapp.net"}}, {token("1700000001")}), "7799@lid",
       TimePoint{} + 1700000001s, ""},
      {"phone-number sender without a LID", tokenNotif({{"from", "4477:3@s.whatsapp.net"}}, {token("1700000002")}),
       "4477@s.whatsapp.net", TimePoint{} + 1700000002s, ""},
      {"token without t is kept at the epoch", tokenNotif({{"from", "5511@lid"}}, {token(nullptr)}), "5511@lid", TimePoint{},
       "privacy_token notification is missing some fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli->handleNotification(bg, ref(c.notif));
    auto got = device->PrivacyTokens->GetPrivacyToken(bg, jid(c.owner)).value();
    ASSERT_TRUE(got) << log->dump();
    EXPECT_EQ(got->Token, pv::Bytes({'t', 'o', 'k'}));
    EXPECT_EQ(got->Timestamp, c.ts);
    EXPECT_EQ(got->SenderTimestamp, TimePoint{}) << "no own issue is recorded by a received token";
    if (*c.warning) {
      EXPECT_EQ(log->count(c.warning), 1u) << log->dump();
    }
  }
  // The store's lookup also finds a token under the other address of a user, so the rows
  // themselves show the owners.
  auto owners = db.db->queryRow(bg, "SELECT group_concat(their_jid, ' ') FROM (SELECT their_jid FROM tandri_privacy_tokens ORDER BY their_jid)");
  std::string rows;
  ASSERT_TRUE(owners && *owners && (*owners)->scan(rows));
  EXPECT_EQ(rows, "4477@s.whatsapp.net 5511@lid 7788@lid 7799@lid");
  EXPECT_TRUE(events.snapshot().empty()) << "no event for privacy tokens";
}

TEST_F(PrivacyTokenNotifications, SkippedChildrenAndNotifications) {
  // Bad siblings are skipped one by one; the good token among them is stored.
  cli->handleNotification(bg, ref(tokenNotif({{"from", "6611@lid"}}, {node("other", {}, blob("x")), token("1", blob("t2"), "other_type"),
                                                                      token("1", NodeList{node("x")}), token("1700000000")})));
  auto kept = device->PrivacyTokens->GetPrivacyToken(bg, jid("6611@lid")).value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Token, pv::Bytes({'t', 'o', 'k'}));
  for (const char* w : {"privacy_token notification contained unexpected <other> tag",
                        "privacy_token notification contained unexpected token type other_type",
                        "privacy_token notification contained non-binary token"}) {
    EXPECT_EQ(log->count(w), 1u) << w;
  }

  Node noTokens = node("notification", {{"from", "6622@lid"}, {"type", "privacy_token"}});
  Node noSender = tokenNotif({}, {token("1700000000")});
  cli->handleNotification(bg, ref(noTokens));
  cli->handleNotification(bg, ref(noSender));
  EXPECT_EQ(log->count("privacy_token notification didn't contain <tokens> tag"), 1u);
  EXPECT_EQ(log->count("privacy_token notification didn't have a sender"), 1u);

  // A device whose session was deleted stores nothing.
  auto own = device->ID;
  device->ID.reset();
  cli->handleNotification(bg, ref(tokenNotif({{"from", "6633@lid"}}, {token("1700000000")})));
  device->ID = own;
  EXPECT_EQ(log->count("Ignoring privacy token notification, session was deleted"), 1u);
  EXPECT_FALSE(device->PrivacyTokens->GetPrivacyToken(bg, jid("6633@lid")).value());
}

}  // namespace
}  // namespace tandri::notiftest
