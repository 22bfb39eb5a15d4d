// Pre-keys in their node form and the decoding of bundle answers.
#include "tandri/prekeys.hpp"

#include "tandri/tests/recording_logger.hpp"

#include <gtest/gtest.h>

namespace tandri {
namespace {

// A child node holding `n` copies of `fill`. Most tests care only about the length, since the
// decoder checks sizes, so a wrong `n` is all it takes to build a refused field.
Node bytes(const char* tag, size_t n, uint8_t fill = 1) { return Node{tag, std::nullopt, Blob(pv::Bytes(n, fill))}; }

TEST(PreKeyNodes, RoundTripAndIdTruncation) {
  // One bit above the 24 that fit: 16777216 + 515. The id is written as three big-endian bytes, 00
  // 02 03, so the top bit is lost and it reads back as 515. Ids of 2^24 or more therefore collide
  // with smaller ones once sent.
  PreKey k = NewPreKey((1u << 24) + 0x0203);
  Node n = preKeyToNode(k);
  EXPECT_EQ(n.Tag, "key");
  auto back = nodeToPreKey(n);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->KeyID, 0x0203u) << "only the low 24 bits travel";
  EXPECT_EQ(back->Pub, k.Pub);
  EXPECT_FALSE(back->Signature);

  PreKey s = NewPreKey(7);
  // The optional must hold a value before `fill` can write into it. Its presence is also what
  // makes `preKeyToNode` choose "skey" over "key". The 64 nines sign nothing, and still decode
  // below: `nodeToPreKey` checks the length of a signature, not whether it verifies.
  s.Signature = Signature64{};
  s.Signature->fill(9);
  Node sn = preKeyToNode(s);
  EXPECT_EQ(sn.Tag, "skey");
  auto sback = nodeToPreKey(sn);
  ASSERT_TRUE(sback);
  EXPECT_EQ(sback->Signature, s.Signature);

  // A "key" element carrying a signature is read without it.
  Node keyWithSig = sn;
  // Only the tag changes; the "signature" child stays in the node. The result shows that the tag,
  // not the children present, decides whether a signature is looked for.
  keyWithSig.Tag = "key";
  auto unsigned_ = nodeToPreKey(keyWithSig);
  ASSERT_TRUE(unsigned_);
  EXPECT_FALSE(unsigned_->Signature);
}

TEST(PreKeyNodes, RefusalTable) {
  struct Case {
    const char* name;
    Node node;
    std::string want;
  };
  // Each node has a single defect and is otherwise complete for its tag, so the expected message
  // can come from one check only. The messages quote the size found and the size wanted, and the
  // comparison below is exact, so rewording one in the decoder fails here.
  const Case cases[] = {
      {"no id", Node{"key", std::nullopt, NodeList{bytes("value", 32)}}, "prekey node doesn't contain ID tag"},
      {"id as text", Node{"key", std::nullopt, NodeList{Node{"id", std::nullopt, std::string("abc")}, bytes("value", 32)}},
       "prekey ID has unexpected content (string)"},
      {"id of 4 bytes", Node{"key", std::nullopt, NodeList{bytes("id", 4), bytes("value", 32)}},
       "prekey ID has unexpected number of bytes (4, expected 3)"},
      {"no value", Node{"key", std::nullopt, NodeList{bytes("id", 3)}}, "prekey node doesn't contain value tag"},
      {"value of 31 bytes", Node{"key", std::nullopt, NodeList{bytes("id", 3), bytes("value", 31)}},
       "prekey value has unexpected number of bytes (31, expected 32)"},
      {"skey without signature", Node{"skey", std::nullopt, NodeList{bytes("id", 3), bytes("value", 32)}},
       "prekey node doesn't contain signature tag"},
      {"skey signature of 63 bytes",
       Node{"skey", std::nullopt, NodeList{bytes("id", 3), bytes("value", 32), bytes("signature", 63)}},
       "prekey signature has unexpected number of bytes (63, expected 64)"},
  };
  for (const Case& c : cases) {
    auto r = nodeToPreKey(c.node);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(PreKeyBundles, WrapperOptionalKeyAndErrors) {
  // Four big-endian bytes, unlike the three of a pre-key id: 00 00 01 02 is 1 * 256 + 2 = 258. In
  // the same way the signed pre-key's id 00 01 00 below reads as 256.
  Node reg{"registration", std::nullopt, Blob(pv::Bytes{0, 0, 1, 2})};
  Node identity = bytes("identity", 32, 4);
  Node key{"key", std::nullopt, NodeList{Node{"id", std::nullopt, Blob(pv::Bytes{0, 0, 9})}, bytes("value", 32, 5)}};
  Node skey{"skey", std::nullopt,
            NodeList{Node{"id", std::nullopt, Blob(pv::Bytes{0, 1, 0})}, bytes("value", 32, 6), bytes("signature", 64, 7)}};

  Node flat{"user", std::nullopt, NodeList{reg, identity, key, skey}};
  // Here the keys sit one level down under "keys", while "registration" stays a direct child of
  // "user". Both layouts must decode alike, so `b` is compared with `a` instead of with literal
  // values.
  Node wrapped{"user", std::nullopt, NodeList{reg, Node{"keys", std::nullopt, NodeList{identity, key, skey}}}};
  auto a = nodeToPreKeyBundle(3, flat);
  auto b = nodeToPreKeyBundle(3, wrapped);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->RegistrationID, 258u);
  EXPECT_EQ(a->PreKeyID, 9u);
  EXPECT_EQ(a->SignedPreKeyID, 256u);
  EXPECT_EQ(a->DeviceID, 3u);
  EXPECT_EQ(a->PreKeyID, b->PreKeyID);
  EXPECT_EQ(a->IdentityKey, b->IdentityKey);
  EXPECT_EQ(a->SignedPreKeySignature, b->SignedPreKeySignature);

  // The one-time pre-key may be absent: the bundle is still good, with id and public key both left
  // empty. The signed pre-key has no such leeway, as the last case of the table shows.
  auto noOneTime = nodeToPreKeyBundle(3, Node{"user", std::nullopt, NodeList{reg, identity, skey}});
  ASSERT_TRUE(noOneTime);
  EXPECT_FALSE(noOneTime->PreKeyID);
  EXPECT_FALSE(noOneTime->PreKeyPublic);

  Node badSkey = skey;
  // Index 2 is the signature, after id and value, so the order of children in `skey` matters here.
  // The edit is made on a copy; `skey` itself must stay valid.
  std::get<NodeList>(badSkey.Content)[2] = bytes("signature", 63);
  struct Case {
    const char* name;
    Node node;
    std::string want;
  };
  // The first two nodes also lack everything that would be checked later, which pins the order: an
  // "error" child is reported before the missing registration, and a bad registration before the
  // missing identity. Faults in the signed pre-key keep the text of `nodeToPreKey` behind a prefix
  // that names the part.
  const Case cases[] = {
      {"error child", Node{"user", std::nullopt, NodeList{Node{"error", AttrMap{{"code", "404"}}, {}}}},
       "got error getting prekeys: <error code=\"404\"/>"},
      {"registration of 3 bytes", Node{"user", std::nullopt, NodeList{Node{"registration", std::nullopt, Blob(pv::Bytes{1, 2, 3})}}},
       "invalid registration ID in prekey response"},
      {"identity of 31 bytes", Node{"user", std::nullopt, NodeList{reg, bytes("identity", 31)}},
       "invalid identity key in prekey response"},
      {"signed pre-key signature of 63 bytes", Node{"user", std::nullopt, NodeList{reg, identity, badSkey}},
       "invalid signed prekey in prekey response: prekey signature has unexpected number of bytes (63, expected 64)"},
      {"no signed pre-key", Node{"user", std::nullopt, NodeList{reg, identity}},
       "invalid signed prekey in prekey response: prekey node doesn't contain skey tag"},
  };
  for (const Case& c : cases) {
    auto r = nodeToPreKeyBundle(0, c.node);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// A bundle answer of the server, one "user" per case, read as a whole: every device gets its own
// entry, and a refused device spoils no other.
TEST(PreKeyAnswers, OneEntryPerUser) {
  // The "jid" attribute holds a parsed JID, not its text.
  auto user = [](const char* jid, NodeList kids) { return Node{"user", AttrMap{{"jid", ParseJID(jid).value()}}, std::move(kids)}; };
  Node reg{"registration", std::nullopt, Blob(pv::Bytes{0, 0, 0, 7})};
  Node identity = bytes("identity", 32, 4);
  Node key{"key", std::nullopt, NodeList{Node{"id", std::nullopt, Blob(pv::Bytes{0, 0, 9})}, bytes("value", 32, 5)}};
  Node skey{"skey", std::nullopt,
            NodeList{Node{"id", std::nullopt, Blob(pv::Bytes{0, 0, 1})}, bytes("value", 32, 6), bytes("signature", 64, 7)}};
  // One byte over the 32 wanted, so the length check is shown to be exact and not just a minimum.
  // A malformed one-time pre-key fails the whole bundle, although a missing one does not.
  Node shortValue{"key", std::nullopt, NodeList{Node{"id", std::nullopt, Blob(pv::Bytes{0, 0, 9})}, bytes("value", 33)}};

  struct Case {
    const char* jid;
    NodeList kids;
    std::string wantErr;  // empty: a bundle
  };
  // The addresses must all differ, because the answer is keyed by JID: a repeated one would share
  // an entry and break the size check below.
  const std::vector<Case> cases = {
      {"111:2@s.whatsapp.net", {reg, Node{"keys", std::nullopt, NodeList{identity, key, skey}}}, ""},
      {"222@s.whatsapp.net", {reg, identity, skey}, ""},
      {"333:1@s.whatsapp.net", {Node{"error", AttrMap{{"code", "406"}, {"text", "not-acceptable"}}, {}}},
       "got error getting prekeys: <error code=\"406\" text=\"not-acceptable\"/>"},
      {"444:3@s.whatsapp.net", {identity, skey}, "invalid registration ID in prekey response"},
      {"555:4@s.whatsapp.net", {reg, bytes("identity", 33), skey}, "invalid identity key in prekey response"},
      {"666:5@s.whatsapp.net", {reg, identity, shortValue, skey},
       "invalid prekey in prekey response: prekey value has unexpected number of bytes (33, expected 32)"},
  };
  NodeList users{Node{"other", std::nullopt, {}}};  // skipped
  for (const Case& c : cases) users.push_back(user(c.jid, c.kids));
  Node answer{"iq", AttrMap{{"type", "result"}}, NodeList{Node{"list", std::nullopt, users}}};

  auto got = preKeyRespsFromAnswer(answer);
  ASSERT_TRUE(got) << got.error().message();
  // The list has seven children for six cases, so equality also proves that "other" left no entry.
  ASSERT_EQ(got->size(), cases.size());
  for (const Case& c : cases) {
    JID jid = ParseJID(c.jid).value();
    auto it = got->find(jid);
    ASSERT_NE(it, got->end()) << c.jid;
    const preKeyResp& r = it->second;
    // An entry holds either a bundle or an error, never both, and each branch checks the two
    // sides. The bundle's device number comes from the address, as in 2 for 111:2.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.bundle) << c.jid << ": " << (r.err ? r.err.message() : "");
      EXPECT_FALSE(r.err) << c.jid;
      EXPECT_EQ(r.bundle->DeviceID, jid.Device) << c.jid;
      EXPECT_EQ(r.bundle->RegistrationID, 7u) << c.jid;
    } else {
      EXPECT_FALSE(r.bundle) << c.jid;
      ASSERT_TRUE(r.err) << c.jid;
      EXPECT_EQ(r.err.message(), c.wantErr) << c.jid;
    }
  }
  // Checked apart from the loop because the two good cases differ: the first was sent a one-time
  // pre-key, the second was not.
  EXPECT_EQ(got->at(ParseJID("111:2@s.whatsapp.net").value()).bundle->PreKeyID, 9u);
  EXPECT_FALSE(got->at(ParseJID("222@s.whatsapp.net").value()).bundle->PreKeyID);

  // Without "list" the answer's own "user" children are read; with neither, no entry at all.
  Node bare{"iq", AttrMap{{"type", "result"}}, NodeList{user("777:1@s.whatsapp.net", {reg, identity, skey})}};
  auto fromBare = preKeyRespsFromAnswer(bare);
  ASSERT_TRUE(fromBare);
  EXPECT_EQ(fromBare->size(), 1u);
  auto none = preKeyRespsFromAnswer(Node{"iq", std::nullopt, NodeList{Node{"other", std::nullopt, {}}}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A "user" the answer does not name is not decoded: its entry carries the attribute error.
  auto unnamed = preKeyRespsFromAnswer(Node{"iq", std::nullopt, NodeList{Node{"user", std::nullopt, NodeList{reg, identity, skey}}}});
  ASSERT_TRUE(unnamed);
  ASSERT_EQ(unnamed->size(), 1u);
  // The keys in this node are sound, so the error can only stem from the missing "jid". The entry
  // is reached through `begin()` because there is no address to look it up by.
  EXPECT_FALSE(unnamed->begin()->second.bundle);
  EXPECT_TRUE(unnamed->begin()->second.err);

  // An answer with no content at all is an error, whereas the one above with just an unrelated
  // child gave an empty map. Callers have to handle both.
  auto empty = preKeyRespsFromAnswer(Node{"iq", AttrMap{{"type", "result"}}, {}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "got empty response to prekey request");
}

TEST(PreKeyFetchNoError, NoQueryForNoDevicesAndFailuresAreLogged) {
  auto log = std::make_shared<testsupport::RecordingLogger>();
  auto cli = Client::NewClient(std::make_shared<store::Device>(), log);
  // Counted after the client is built, so anything logged during construction does not matter.
  size_t before = log->lines().size();
  EXPECT_FALSE(cli->fetchPreKeysNoError(Context::background(), {}));
  EXPECT_EQ(log->lines().size(), before) << "an empty list sends nothing";

  // The client was never connected, so the request fails on sending. The result is empty here as
  // it was for the empty list; the log line alone tells the two apart. There is one line for the
  // whole batch, naming both devices.
  std::vector<JID> devices{ParseJID("111:2@s.whatsapp.net").value(), ParseJID("222@s.whatsapp.net").value()};
  EXPECT_FALSE(cli->fetchPreKeysNoError(Context::background(), devices));
  EXPECT_EQ(log->count("Failed to fetch prekeys for [111:2@s.whatsapp.net 222@s.whatsapp.net] with no existing session: "
                       "failed to send prekey request: websocket not connected"),
            1u);
}

}  // namespace
}  // namespace tandri
