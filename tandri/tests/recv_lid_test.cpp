// A message from a phone-number sender that names the sender's LID beside it ("sender_lid" in a
// direct chat, "participant_lid" in a group): the pair is stored, the sender's Signal state moves
// to the LID address before the message is decrypted there, and the event carries the LID as
// SenderAlt with the sender's device. A member's hosted device in a group reads as the member
// but keeps its Signal state under its own address.
#include "tandri/recv_internal.hpp"
#include "tandri/tests/recv_fixture.hpp"

namespace tandri::recvtest {
namespace {

TEST_F(RecvTest, AlternateLIDStoresThePairAndMovesTheSession) {
  connect();
  const JID group = jid("120363000000000001@g.us");
  struct Case {
    const char* name;
    const char* peer;
    const char* lid;
    bool inGroup;
  } cases[] = {
      {"direct chat, sender_lid", "5550070:2@s.whatsapp.net", "99880070@lid", false},
      {"group, participant_lid", "5550071:3@s.whatsapp.net", "99880071@lid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(jid(c.peer));
    PeerLink link(*server, peer, self);
    const JID lid = jid(c.lid);
    const std::string before = std::string(c.name) + " before";
    const std::string after = std::string(c.name) + " after";
    const std::string id1 = c.inGroup ? "G1" : "D1", id2 = c.inGroup ? "G2" : "D2";

    // First without the LID: the session (and in a group the sender key) is kept under the
    // phone number.
    auto first = c.inGroup ? link.sendGroupText(group, id1, before) : link.sendText(id1, before);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(waitSent("receipt", id1, 1));
    answerFromClient(peer);
    const std::string pnAddress = peer.jid().signalAddress().toString();
    ASSERT_TRUE(device->Sessions->HasSession(bg, pnAddress).value());

    // Then with it: a "msg" (or a bare "skmsg") that only the moved state opens.
    std::map<std::string, std::string> alt{{c.inGroup ? "participant_lid" : "sender_lid", c.lid}};
    auto second = c.inGroup ? link.sendGroupText(group, id2, after, false, alt) : link.sendText(id2, after, alt);
    ASSERT_TRUE(second) << second.error().message();
    if (!c.inGroup) {
      EXPECT_EQ(attr(second->GetChildByTag({"enc"}), "type"), "msg");
    } else {
      EXPECT_EQ(second->GetChildren().size(), 1u) << "the sender key was handed over with the first message";
    }
    ASSERT_TRUE(waitSent("receipt", id2, 1));
    EXPECT_EQ(attr(sent("receipt", id2).at(0), "type"), "inactive") << "decrypted, not a retry";
    // The receipt follows the event in the handling task.
    std::shared_ptr<const events::Message> m;
    for (const auto& e : events->of<events::Message>())
      if (e->Info.ID == id2) m = e;
    ASSERT_TRUE(m) << log->dump();
    ASSERT_TRUE(m->Msg);
    EXPECT_EQ(m->Msg->conversation(), after);
    JID lidDevice = lid;
    lidDevice.Device = peer.jid().Device;
    EXPECT_EQ(m->Info.SenderAlt, lidDevice);
    EXPECT_EQ(m->Info.Sender, peer.jid());
    EXPECT_EQ(m->Info.Chat, c.inGroup ? group : peer.jid().ToNonAD());

    EXPECT_EQ(device->LIDs->GetPNForLID(bg, lid).value(), peer.jid().ToNonAD());
    EXPECT_EQ(device->LIDs->GetLIDForPN(bg, peer.jid().ToNonAD()).value(), lid);
    EXPECT_FALSE(device->Sessions->HasSession(bg, pnAddress).value()) << "moved, not copied";
    EXPECT_TRUE(device->Sessions->HasSession(bg, lidDevice.signalAddress().toString()).value());
  }
  EXPECT_EQ(log->count("Failed to migrate signal store"), 0u);
}

// The event names the member (on the member's own server, with the hosted device's number), while
// the hosted device decrypts with its own state under the address the stanza names: a sender key
// stored there before (where every earlier version kept it) still opens its messages, and one
// handed over now is kept there too.
TEST_F(RecvTest, AHostedMembersGroupStateStaysUnderTheAddressItCameFrom) {
  connect();
  const JID group = jid("120363000000000002@g.us");
  struct Case {
    const char* name;
    const char* peer;
    const char* member;
    bool storedBefore;
  } cases[] = {
      {"hosted, sender key stored before", "5550090:99@hosted", "5550090:99@s.whatsapp.net", true},
      {"hosted LID, sender key stored before", "99880091:99@hosted.lid", "99880091:99@lid", true},
      {"hosted, sender key handed over in the first message", "5550092:99@hosted", "5550092:99@s.whatsapp.net", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(jid(c.peer));
    PeerLink link(*server, peer, self);
    const std::string id = "H" + std::to_string(++n);
    if (c.storedBefore) {
      auto skdm = peer.senderKeyDistribution(group);
      ASSERT_TRUE(skdm) << skdm.error().message();
      handleSenderKeyDistributionMessage(*cli, bg, group, peer.jid(), pv::ByteView(skdm->data(), skdm->size()));
      auto part = peer.groupEncrypt(group, testing::textMessage("text " + id));
      ASSERT_TRUE(part) << part.error().message();
      ASSERT_TRUE(link.send(testing::groupMessageStanza(group, peer.jid(), id, {testing::encNode(*part)})));
    } else {
      ASSERT_TRUE(link.sendGroupText(group, id + "a", "first"));
      ASSERT_TRUE(waitSent("receipt", id + "a", 1));
      auto bare = link.sendGroupText(group, id, "text " + id);
      ASSERT_TRUE(bare) << bare.error().message();
      ASSERT_EQ(bare->GetChildren().size(), 1u) << "the sender key was handed over with the first message";
    }
    ASSERT_TRUE(waitSent("receipt", id, 1)) << log->dump();
    EXPECT_NE(attr(sent("receipt", id).at(0), "type"), "retry") << log->dump();
    std::shared_ptr<const events::Message> m;
    for (const auto& e : events->of<events::Message>())
      if (e->Info.ID == id) m = e;
    ASSERT_TRUE(m && m->Msg) << log->dump();
    EXPECT_EQ(m->Msg->conversation(), "text " + id);
    EXPECT_EQ(m->Info.Sender, jid(c.member));
  }
  EXPECT_EQ(log->count("no sender key"), 0u) << log->dump();
}

}  // namespace
}  // namespace tandri::recvtest
