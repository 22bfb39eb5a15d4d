// What SendMessage puts on the wire, read by the receiving road's fake peer (another device on
// libsignal with stores of its own): a one-to-one message and a group fan-out whose SKDM and
// skmsg the peer reads in one pass.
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
  auto gparts = bob.decryptStanza(messageStanza(1), ownLID);
  ASSERT_TRUE(gparts) << gparts.error().message();
  ASSERT_EQ(gparts->size(), 2u);
  EXPECT_TRUE(parse((*gparts)[0].plaintext).has_senderkeydistributionmessage());
  EXPECT_EQ((*gparts)[1].type, "skmsg");
  EXPECT_EQ(parse((*gparts)[1].plaintext).conversation(), "for the group");
}

}  // namespace
}  // namespace tandri::sendtest
