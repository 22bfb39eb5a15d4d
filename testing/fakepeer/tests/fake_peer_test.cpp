// The fake peer against itself: two devices talk pairwise and in a group, and a twin built from
// a device's keys reads what was encrypted for that device. What the client does with the same
// bytes is tested in tandri/tests.
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/stanzas.hpp"

#include "tandri/binary/attrs.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "testing/fakewa/fake_wa.hpp"

#include <gtest/gtest.h>

namespace tandri::testing {
namespace {

JID jid(const char* s) { return ParseJID(s).value(); }

pv::Bytes bytesOf(const std::string& s) { return pv::Bytes(s.begin(), s.end()); }

// a starts from b's bundle; b answers; a's next part is then a normal message. A group message
// under a's sender key reads at b once the SKDM went over the pairwise session.
TEST(FakePeer, PairwiseBothWaysThenGroup) {
  FakePeer a(jid("111:1@s.whatsapp.net"));
  FakePeer b(jid("222:3@s.whatsapp.net"));
  ASSERT_TRUE(a.startSessionFromBundle(b.jid(), b.makeBundle()));
  auto first = a.encrypt(b.jid(), bytesOf("hello"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "pkmsg");
  auto got = b.decrypt(a.jid(), first->type, first->ciphertext);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(pv::text(*got), "hello");

  auto reply = b.encrypt(a.jid(), bytesOf("hi"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, "msg");
  ASSERT_TRUE(a.decrypt(b.jid(), reply->type, reply->ciphertext));
  auto second = a.encrypt(b.jid(), bytesOf("again"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, "msg") << "after an answer the session is established";
  EXPECT_FALSE(b.decrypt(a.jid(), "msg", garbageCiphertext()));

  JID group = jid("120363000000000001@g.us");
  auto skdm = a.senderKeyDistribution(group);
  ASSERT_TRUE(skdm);
  auto sk = a.groupEncrypt(group, bytesOf("to all"));
  ASSERT_TRUE(sk);
  EXPECT_FALSE(b.groupDecrypt(group, a.jid(), sk->ciphertext)) << "no sender key yet";
  ASSERT_TRUE(b.processSenderKeyDistribution(group, a.jid(), *skdm));
  auto gp = b.groupDecrypt(group, a.jid(), sk->ciphertext);
  ASSERT_TRUE(gp) << gp.error().message();
  EXPECT_EQ(pv::text(*gp), "to all");
}

// A twin made from a device's keys reads what was encrypted to that device's bundle, and a
// stanza with a pairwise SKDM part and a group part reads in one call.
TEST(FakePeer, TwinFromKeysAndStanzaFanOut) {
  PeerKeys keys;
  keys.identity = NewKeyPair();
  keys.registrationID = 4242;
  keys.signedPreKey = keys.identity.CreateSignedPreKey(7);
  keys.preKeys = {NewPreKey(11)};
  FakePeer twin(jid("222:3@s.whatsapp.net"), keys);
  EXPECT_EQ(twin.identityPublic(), keys.identity.Pub);

  PeerBundle pb;
  pb.registrationID = keys.registrationID;
  pb.identity.assign(keys.identity.Pub.begin(), keys.identity.Pub.end());
  pb.preKey = UploadedPreKey{11, pv::Bytes(keys.preKeys[0].Pub.begin(), keys.preKeys[0].Pub.end()), {}};
  pb.signedPreKey = UploadedPreKey{7, pv::Bytes(keys.signedPreKey.Pub.begin(), keys.signedPreKey.Pub.end()),
                                   pv::Bytes(keys.signedPreKey.Signature->begin(), keys.signedPreKey.Signature->end())};
  FakePeer sender(jid("111:1@s.whatsapp.net"));
  ASSERT_TRUE(sender.startSessionFromBundle(twin.jid(), pb));

  JID group = jid("120363000000000002@g.us");
  auto skdm = sender.senderKeyDistribution(group);
  ASSERT_TRUE(skdm);
  auto pw = sender.encrypt(twin.jid(), senderKeyMessage(group, *skdm));
  auto sk = sender.groupEncrypt(group, textMessage("group text"));
  ASSERT_TRUE(pw && sk);
  // The group part first in the stanza: the pairwise part is read first all the same.
  Node stanza{"message", AttrMap{{"to", group}, {"id", "X"}},
              NodeList{encNode(*sk), Node{"participants", std::nullopt,
                                          NodeList{Node{"to", AttrMap{{"jid", twin.jid()}}, NodeList{encNode(*pw)}}}}}};
  auto parts = twin.decryptStanza(stanza, sender.jid());
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].type, "pkmsg");
  WAWebProtobufsE2E::Message m;
  ASSERT_TRUE(m.ParseFromArray((*parts)[1].plaintext.data(), static_cast<int>((*parts)[1].plaintext.size())));
  EXPECT_EQ(m.conversation(), "group text");
}

TEST(FakePeer, PaddingRule) {
  for (uint8_t n = 1; n <= 15; ++n) {
    pv::Bytes p = padPlaintext(pv::view("abc"), n);
    ASSERT_EQ(p.size(), 3u + n);
    EXPECT_EQ(p.back(), n);
    auto back = unpadPlaintext(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(pv::text(*back), "abc");
  }
  for (int i = 0; i < 64; ++i) {
    pv::Bytes p = padPlaintext(pv::view("x"));
    EXPECT_GE(p.back(), 1);
    EXPECT_LE(p.back(), 15);
  }
  EXPECT_FALSE(unpadPlaintext(pv::Bytes{}));
  EXPECT_FALSE(unpadPlaintext(pv::Bytes{'a', 4, 5, 5, 5}));
  EXPECT_FALSE(unpadPlaintext(pv::Bytes{9, 9}));
}

TEST(FakePeer, StanzaLayouts) {
  JID from = jid("555:2@s.whatsapp.net");
  Node m = messageStanza(from, "ID1", NodeList{encNode({"pkmsg", {1, 2}}, 2, 3)}, {{"notify", "Ann"}, {"type", ""}});
  auto a = m.AttrGetter();
  EXPECT_EQ(a.jid("from"), from);
  EXPECT_EQ(a.string("id"), "ID1");
  EXPECT_EQ(a.string("notify"), "Ann");
  EXPECT_FALSE(m.Attrs->contains("type")) << "an empty extra removes the attribute";
  const Node& enc = m.GetChildByTag({"enc"});
  EXPECT_EQ(enc.AttrGetter().string("type"), "pkmsg");
  EXPECT_EQ(enc.AttrGetter().integer("count"), 3);

  Node r = receiptStanza(from, {"a", "b", "c"}, "read");
  ASSERT_EQ(r.GetChildByTag({"list"}).GetChildren().size(), 2u);
  Node g = groupedReceiptStanza(jid("120363@g.us"), {{"M1", {{from, 5, "read"}, {jid("666@s.whatsapp.net"), 6, ""}}}});
  const Node& parts = g.GetChildByTag({"participants"});
  EXPECT_EQ(parts.AttrGetter().string("key"), "M1");
  EXPECT_EQ(parts.GetChildren().size(), 2u);

  WAWebProtobufsE2E::Message hist;
  pv::Bytes hb = inlineHistoryMessage(pv::view("payload"), 0, 2);
  ASSERT_TRUE(hist.ParseFromArray(hb.data(), static_cast<int>(hb.size())));
  EXPECT_EQ(hist.protocolmessage().historysyncnotification().initialhistbootstrapinlinepayload(), "payload");
}

}  // namespace
}  // namespace tandri::testing
