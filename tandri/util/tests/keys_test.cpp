/*
 * Checks Curve25519 key pairs, key agreement, signatures and signed prekeys. Signal and Wycheproof
 * vectors fix the expected bytes, while freshly generated keys are checked by properties, such as
 * clamped bits or a signature that verifies. Vector public keys with a type byte pass through
 * signalPub first, since the key functions take the bare 32 bytes.
 */
#include "tandri/util/keys.hpp"

#include "vectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tandri;

namespace {

// A wrong size fails the test without stopping it, so the copy is bounded: a short input leaves
// zeros at the end, a long one is cut.
Key32 key32(const pv::Bytes& b) {
  Key32 k{};
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<size_t>(32, b.size()), k.begin());
  return k;
}

// Signal vectors carry the 0x05 type byte in front of public keys.
Key32 signalPub(const nlohmann::json& v) {
  // at() throws on an empty value, so the type byte is never read out of bounds.
  pv::Bytes b = testvec::hex(v);
  EXPECT_EQ(b.at(0), 0x05);
  return key32(pv::Bytes(b.begin() + 1, b.end()));
}

}  // namespace

TEST(Keys, NewKeyPairIsClampedAndConsistent) {
  for (int i = 0; i < 32; ++i) {
    KeyPair kp = NewKeyPair();
    // Clamping clears the low three bits of the first byte, and in the last byte clears bit 7 and
    // sets bit 6, hence the range 0x40 to 0x7F.
    EXPECT_EQ(kp.Priv[0] % 8, 0);
    EXPECT_GE(kp.Priv[31], 0x40);
    EXPECT_LE(kp.Priv[31], 0x7F);
    EXPECT_EQ(NewKeyPairFromPrivateKey(kp.Priv).Pub, kp.Pub);
  }
}

TEST(Keys, UnclampedPrivateKeyKeepsBytesAndGivesClampedPublicKey) {
  Key32 clamped{};
  for (size_t i = 0; i < 32; ++i) clamped[i] = static_cast<uint8_t>(i * 7 + 1);
  clamped[0] &= 248;
  clamped[31] = (clamped[31] & 127) | 64;
  Key32 raw = clamped;
  // Sets only bits that clamping overrides: byte 0 goes from 0x00 to 0x07, byte 31 from 0x5A to
  // 0xDA. The public keys must agree, yet Priv keeps the bytes as given.
  raw[0] |= 7;
  raw[31] |= 128;
  KeyPair a = NewKeyPairFromPrivateKey(clamped), b = NewKeyPairFromPrivateKey(raw);
  EXPECT_EQ(a.Pub, b.Pub);
  EXPECT_EQ(b.Priv, raw);
}

TEST(Keys, SignalAgreementVector) {
  auto v = testvec::load("signal/curve25519_xeddsa.json")["agreement"];
  Key32 alice = key32(testvec::hex(v["alice_private"])), bob = key32(testvec::hex(v["bob_private"]));
  EXPECT_EQ(NewKeyPairFromPrivateKey(alice).Pub, signalPub(v["alice_public"]));
  EXPECT_EQ(NewKeyPairFromPrivateKey(bob).Pub, signalPub(v["bob_public"]));
  Key32 bobPub = signalPub(v["bob_public"]), alicePub = signalPub(v["alice_public"]);
  Key32 shared = sharedSecret(alice, bobPub).value();
  EXPECT_EQ(pv::Bytes(shared.begin(), shared.end()), testvec::hex(v["shared"]));
  EXPECT_EQ(*sharedSecret(bob, alicePub), *sharedSecret(alice, bobPub));
}

TEST(Keys, SignalXEdDSAVectorAndOwnSignatures) {
  auto v = testvec::load("signal/curve25519_xeddsa.json")["signature"];
  Key32 pub = signalPub(v["identity_public"]);
  pv::Bytes msg = testvec::hex(v["message"]), sig = testvec::hex(v["signature"]);
  EXPECT_TRUE(verifySignature(pub, msg, sig));
  pv::Bytes bad = sig;
  bad[10] ^= 1;
  EXPECT_FALSE(verifySignature(pub, msg, bad));
  EXPECT_FALSE(verifySignature(pub, msg, pv::ByteView(sig).first(63)));

  // Our signature under the vector's private key verifies under its public key.
  KeyPair id = NewKeyPairFromPrivateKey(key32(testvec::hex(v["identity_private"])));
  EXPECT_EQ(id.Pub, pub);
  // Checked by verifying, not by comparing with the vector's signature bytes.
  Signature64 own = signMessage(id.Priv, msg);
  EXPECT_TRUE(verifySignature(pub, msg, own));
}

TEST(Keys, SignedPreKeySignsTypeByteAndPublicKey) {
  KeyPair identity = NewKeyPair();
  PreKey pk = identity.CreateSignedPreKey(42);
  EXPECT_EQ(pk.KeyID, 42u);
  ASSERT_TRUE(pk.Signature.has_value());
  // The signed message is 33 bytes, type byte then public key. Leaving out the type byte or
  // verifying under the prekey's own public key must fail.
  uint8_t msg[33] = {0x05};
  std::copy(pk.Pub.begin(), pk.Pub.end(), msg + 1);
  EXPECT_TRUE(verifySignature(identity.Pub, msg, *pk.Signature));
  EXPECT_FALSE(verifySignature(identity.Pub, pv::ByteView(msg + 1, 32), *pk.Signature));
  EXPECT_FALSE(verifySignature(pk.Pub, msg, *pk.Signature));
  EXPECT_FALSE(NewPreKey(7).Signature.has_value());
}

TEST(Keys, WycheproofX25519) {
  auto doc = testvec::load("wycheproof/x25519_test.json");
  int checked = 0;
  for (auto& g : doc["testGroups"]) {
    for (auto& t : g["tests"]) {
      auto res = sharedSecret(key32(testvec::hex(t["private"])), testvec::hex(t["public"]));
      std::string result = t["result"];
      pv::Bytes want = testvec::hex(t["shared"]);
      // An all-zero expected secret decides the outcome: "acceptable" cases must succeed without
      // it and be refused with it.
      bool zero = std::all_of(want.begin(), want.end(), [](uint8_t b) { return b == 0; });
      SCOPED_TRACE(t["tcId"].dump());
      if (result == "valid" || (result == "acceptable" && !zero)) {
        ASSERT_TRUE(res.has_value()) << res.error().message();
        EXPECT_EQ(pv::Bytes(res->begin(), res->end()), want);
      } else if (zero) {
        EXPECT_FALSE(res.has_value());  // an all-zero secret is refused, never handed out
      } else {
        ADD_FAILURE() << "unexpected result kind " << result;
      }
      ++checked;
    }
  }
  // Without this, a document with no cases would pass unnoticed.
  EXPECT_GT(checked, 0);
}
