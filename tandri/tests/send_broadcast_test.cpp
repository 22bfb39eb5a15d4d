// SendMessage to the status broadcast: its recipients come from the account's status privacy
// (the server's default list: a whitelist, a blacklist over the named contacts, or all named
// contacts when the server has none) plus the own user, and it goes through the group route as
// the own device address, without an addressing mode, with hosted devices kept in the hash.
#include "tandri/tests/send_fixture.hpp"

#include <algorithm>
#include <set>

namespace tandri::sendtest {
namespace {

const JID ann = jid("4915550001@s.whatsapp.net"), bob = jid("4915550002@s.whatsapp.net"),
          cid = jid("4915550003@s.whatsapp.net");
const JID ownUser = ownPN.ToNonAD();

Node el(std::string tag, AttrMap attrs = {}, NodeContent c = {}) {
  return Node{std::move(tag), std::move(attrs), std::move(c)};
}
using testing::statusPrivacyList;

class Broadcast : public SendFixture {
 protected:
  void SetUp() override {
    SendFixture::SetUp();
    ASSERT_TRUE(device->Contacts->PutContactName(bg, ann, "Ann", "Ann Adler"));
    ASSERT_TRUE(device->Contacts->PutContactName(bg, bob, "Bob", "Bob Berg"));
    ASSERT_TRUE(device->Contacts->PutPushName(bg, cid, "known by push name only"));
    addUser(ann, {0});
    addUser(bob, {0}, {3});  // a hosted device: no peer, but listed
    addUser(cid, {0});
    addUser(ownUser, {0, 5});  // the own phone and this device
  }
};

TEST_F(Broadcast, StatusRecipientsByPrivacyList) {
  struct Case {
    const char* name;
    std::optional<Node> privacy;  // the status privacy answer; none: 404, as without lists
    std::vector<JID> users;       // whose devices the stanza lists
    std::string error;
  };
  const Case cases[] = {
      {"no list: every named contact", std::nullopt, {ann, bob}, ""},
      {"default whitelist",
       el("privacy", {},
          NodeList{statusPrivacyList("blacklist", false, {ann}), statusPrivacyList("whitelist", true, {bob, cid})}),
       {bob, cid},
       ""},
      {"blacklist", el("privacy", {}, NodeList{statusPrivacyList("blacklist", true, {ann})}), {bob}, ""},
      {"list without type",
       el("privacy", {}, NodeList{el("list", AttrMap{{"default", "true"}})}),
       {},
       "failed to get broadcast list members: failed to get status privacy: [didn't find required attribute 'type']"},
  };
  connect();
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.privacy) {
      lookups->answer("status", "s.whatsapp.net", *c.privacy);
    } else {
      lookups->fail("status", "s.whatsapp.net", 404, "item-not-found");
    }
    E2E msg;
    msg.set_conversation(std::string("status for ") + c.name);
    auto resp = cli->SendMessage(bg, StatusBroadcastJID, msg);
    if (!c.error.empty()) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message() << log->dump();
    EXPECT_EQ(resp->Sender, ownPN) << "a broadcast goes out as the own device address";
    EXPECT_EQ(resp->Chat, StatusBroadcastJID);
    auto remembered = cli->getRecentMessage(StatusBroadcastJID, resp->ID);
    std::vector<JID> wantRecipients = c.users;
    wantRecipients.push_back(ownUser);
    for (const JID& u : wantRecipients)
      EXPECT_NE(std::find(remembered.recipients.begin(), remembered.recipients.end(), u), remembered.recipients.end())
          << u.toString();

    Node st = messageStanza(sent++);
    EXPECT_EQ(attrText(st, "to"), "status@broadcast");
    EXPECT_EQ(attrText(st, "addressing_mode"), "") << "no addressing mode for a broadcast";
    // The hash covers every listed device (this one and bob's hosted one included); parts go to
    // every device but this one, and the hosted device has no keys on the server.
    std::vector<JID> listed{jid("1234567890@s.whatsapp.net"), ownPN};
    std::set<std::string> wantParts{"1234567890@s.whatsapp.net"};
    for (const JID& u : c.users) {
      listed.push_back(u);
      wantParts.insert(u.toString());
      if (u == bob) listed.push_back(JID{bob.User, 0, 3, 0, std::string(HostedServer)});
    }
    EXPECT_EQ(attrText(st, "phash"), testing::fakeParticipantHash(listed));
    EXPECT_EQ(childTags(st), (std::vector<std::string>{"participants", "device-identity", "enc"}));
    const Node& sk = st.GetChildren().back();
    EXPECT_EQ(attrText(sk, "type"), "skmsg");
    auto parts = openParts(st);
    std::set<std::string> got;
    for (const auto& [dev, part] : parts) got.insert(dev);
    EXPECT_EQ(got, wantParts);
    // Every part is the sender key of the broadcast (the own phone too: no device-sent copy),
    // which opens the one group part.
    std::string sender = ownLID.signalAddress().Name;
    for (auto& [dev, part] : parts) {
      E2E skdm = parse(part.second);
      ASSERT_TRUE(skdm.has_senderkeydistributionmessage()) << dev;
      EXPECT_EQ(skdm.senderkeydistributionmessage().groupid(), "status@broadcast");
      const std::string& d = skdm.senderkeydistributionmessage().axolotlsenderkeydistributionmessage();
      auto& sig = peer(dev).signal;
      sig.processDistribution("status@broadcast", sender, pv::Bytes(d.begin(), d.end()));
      std::string plain = sig.groupDecrypt("status@broadcast", sender, blobOf(sk));
      EXPECT_EQ(parse(Peer::unpad(pv::Bytes(plain.begin(), plain.end()))).conversation(), msg.conversation()) << dev;
    }
  }
  EXPECT_EQ(lookups->count("status"), 4) << "status privacy is asked again for every status message";
}

}  // namespace
}  // namespace tandri::sendtest
