// A contact who reinstalled: a pre-key message under a new identity for an address whose old
// identity is stored. With AutoTrustIdentity the stored identity and session are dropped and the
// message decrypts, with an implicit IdentityChange; without it the message is not trusted and the
// sender is asked for a retry.
#include "tandri/tests/recv_fixture.hpp"

namespace tandri::recvtest {
namespace {

class Reinstall : public RecvTest {
 protected:
  // The client is connected with `autoTrust`; `who` writes once from its old install and once
  // from a new one (same address, new identity key). Returns the receipt of the second message.
  Node reinstall(bool autoTrust) {
    cli->AutoTrustIdentity = autoTrust;  // before the client's tasks start
    connect();
    {
      FakePeer old(who);
      oldIdentity = old.identityPublic();
      PeerLink link(*server, old, self);
      EXPECT_TRUE(link.sendText("OLD", "old install"));
      EXPECT_TRUE(waitSent("receipt", "OLD", 1));
    }
    EXPECT_TRUE(trusts(oldIdentity));
    PeerLink link(*server, reinstalled, self);
    auto sentNode = link.sendText("NEW", "new install");
    EXPECT_TRUE(sentNode);
    if (sentNode) {
      EXPECT_EQ(attr(sentNode->GetChildByTag({"enc"}), "type"), "pkmsg");
    }
    EXPECT_TRUE(waitSent("receipt", "NEW", 1)) << log->dump();
    auto r = sent("receipt", "NEW");
    return r.empty() ? Node{} : r[0];
  }

  bool trusts(const Key32& key) {
    return device->Identities->IsTrustedIdentity(bg, who.signalAddress().toString(), key).value();
  }

  const JID who = jid("5550080:1@s.whatsapp.net");
  Key32 oldIdentity{};
  FakePeer reinstalled{who};
};

TEST_F(Reinstall, NewIdentityTrustedAgainWithAutoTrust) {
  Node receipt = reinstall(true);
  EXPECT_EQ(attr(receipt, "type"), "inactive") << "decrypted";
  auto m = events->wait<events::Message>(2);
  ASSERT_TRUE(m) << log->dump();
  EXPECT_EQ(m->Msg->conversation(), "new install");
  auto change = events->wait<events::IdentityChange>();
  ASSERT_TRUE(change) << log->dump();
  EXPECT_EQ(change->JID, who);
  EXPECT_TRUE(change->Implicit);
  EXPECT_EQ(log->count("clearing stored identity and retrying"), 1u) << log->dump();
  EXPECT_TRUE(trusts(reinstalled.identityPublic())) << "the new identity is stored";
  EXPECT_FALSE(trusts(oldIdentity));
}

TEST_F(Reinstall, NewIdentityRefusedWithARetryReceiptWithoutAutoTrust) {
  Node receipt = reinstall(false);
  EXPECT_EQ(attr(receipt, "type"), "retry") << log->dump();
  EXPECT_EQ(events->count(events::Kind::Message), 1u) << "only the old install's message was handed out";
  EXPECT_EQ(events->count(events::Kind::IdentityChange), 0u);
  EXPECT_EQ(log->count("clearing stored identity"), 0u);
  EXPECT_TRUE(trusts(oldIdentity)) << "the old identity stays";
  EXPECT_FALSE(trusts(reinstalled.identityPublic()));
}

}  // namespace
}  // namespace tandri::recvtest
