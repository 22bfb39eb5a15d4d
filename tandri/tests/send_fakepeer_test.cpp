// What SendMessage puts on the wire, read by the receiving road's fake peer (another device on
// libsignal with stores of its own): a one-to-one message, its resend for a retry receipt, and a
// group fan-out whose SKDM and skmsg the peer reads in one pass.
#include "tandri/tests/send_fixture.hpp"
#include "testing/fakepeer/fake_peer.hpp"

namespace tandri::sendtest {
namespace {

TEST_F(SendFixture, FakePeerReadsDirectAndGroupSends) {
  const JID bobLID = jid("777000111@lid"), bobDev = jid("777000111:3@lid");
  testing::FakePeer bob(bobDev);
  bob.publishBundle(*server);
  directory->setDevices(bobLID, {{3, false}});
  directory->setDevices(ownLID.ToNonAD(), {{5, false}});
  connect();

  E2E dm;
  dm.set_conversation("for the fake peer");
  ASSERT_TRUE(cli->SendMessage(bg, bobLID, dm)) << log->dump();
  auto parts = bob.decryptStanza(messageStanza(0), ownLID);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].type, "pkmsg");
  EXPECT_EQ(parse((*parts)[0].plaintext).conversation(), "for the fake peer");

  // A retry receipt of bob's device for that message: the sending road encrypts it again.
  auto resp = cli->getRecentMessage(bobLID, attrText(messageStanza(0), "id"));
  ASSERT_TRUE(resp.found());
  RetryResend r;
  auto receipt = std::make_shared<events::Receipt>();
  receipt->Chat = bobLID;
  receipt->Sender = bobDev;
  r.receipt = receipt;
  r.receiptNode = std::make_shared<const Node>(Node{"receipt", AttrMap{{"from", bobDev}}, std::monostate{}});
  r.messageID = attrText(messageStanza(0), "id");
  r.retryCount = 1;
  r.timestamp = TimePoint(std::chrono::seconds(1700000000));
  r.target = bobDev;
  r.message = resp;
  ASSERT_TRUE(cli->RecvHooks.resendForRetry(bg, r));
  Node resent = messageStanza(1);
  EXPECT_EQ(attrText(resent, "id"), r.messageID);
  EXPECT_EQ(attrText(resent, "to"), bobDev.toString());
  EXPECT_EQ(attrText(resent, "device_fanout"), "false");
  EXPECT_EQ(attrText(resent.GetChildByTag({"enc"}), "count"), "1");
  auto again = bob.decryptStanza(resent, ownLID);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(parse((*again)[0].plaintext).conversation(), "for the fake peer");

  const JID group = jid("120363000000000009@g.us");
  cli->sendState.getCachedGroupData = [&](const Context&, const JID&) -> pv::Result<groupSendData> {
    groupSendData d;
    d.members = {bobLID, ownLID.ToNonAD()};
    d.addressingMode = AddressingModeLID;
    return d;
  };
  E2E gm;
  gm.set_conversation("for the group");
  ASSERT_TRUE(cli->SendMessage(bg, group, gm)) << log->dump();
  auto gparts = bob.decryptStanza(messageStanza(2), ownLID);
  ASSERT_TRUE(gparts) << gparts.error().message();
  ASSERT_EQ(gparts->size(), 2u);
  EXPECT_TRUE(parse((*gparts)[0].plaintext).has_senderkeydistributionmessage());
  EXPECT_EQ((*gparts)[1].type, "skmsg");
  EXPECT_EQ(parse((*gparts)[1].plaintext).conversation(), "for the group");
}

}  // namespace
}  // namespace tandri::sendtest
