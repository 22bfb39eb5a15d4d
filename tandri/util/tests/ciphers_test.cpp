/*
 * Checks the AES-CBC, AES-GCM, HKDF-SHA256, SHA-256 and HMAC helpers against fixed inputs and the
 * Wycheproof vectors that testvec::load reads. Hand-built cases pin buffer layouts, error texts
 * and an unpadding rule that looks at the last byte alone. The vector loops put each tcId in a
 * SCOPED_TRACE, so a failure names its case.
 */
#include "tandri/util/cbcutil.hpp"
#include "tandri/util/gcmutil.hpp"
#include "tandri/util/hkdfutil.hpp"

#include "vectors.hpp"

#include <gtest/gtest.h>

using namespace tandri;

namespace {

pv::Bytes key16() { return pv::Bytes(16, 0x2a); }
pv::Bytes iv16() { return pv::Bytes(16, 0x11); }

// A 32-byte ciphertext whose decrypted last byte is `last`.
pv::Bytes cbcWithLastByte(uint8_t last) {
  // Two full blocks, so encrypt adds a third one of padding and returns 48 bytes.
  pv::Bytes plain(32, 0x41);
  plain[31] = last;
  // Encrypt two raw blocks by encrypting 32 bytes and dropping the padding block.
  pv::Bytes ct = cbcutil::encrypt(key16(), iv16(), plain).value();
  // A CBC block depends on the blocks before it and not on later ones, so the first 32 bytes still
  // decrypt to `plain`, with `last` where the padding length is read.
  ct.resize(32);
  return ct;
}

}  // namespace

TEST(CBC, EncryptLengthsAndRandomIV) {
  pv::Bytes plain(16, 7);
  // A plaintext of exactly one block still gains a whole block of padding: 16 + 16 = 32. An IV
  // given by the caller is not part of the output.
  auto withIV = cbcutil::encrypt(key16(), iv16(), plain).value();
  EXPECT_EQ(withIV.size(), 32u);
  // With an empty IV, encrypt picks one and puts it in front: 16 + 32 = 48. It has to be split off
  // again before decrypting, as done below.
  auto noIV = cbcutil::encrypt(key16(), {}, plain).value();
  ASSERT_EQ(noIV.size(), 48u);
  pv::Bytes body(noIV.begin() + 16, noIV.end());
  auto back = cbcutil::decrypt(key16(), pv::ByteView(noIV).first(16), body).value();
  EXPECT_EQ(pv::Bytes(back.begin(), back.end()), plain);
  // The input must come back unchanged, so encrypt can't pad or encrypt in the caller's buffer.
  EXPECT_EQ(plain, pv::Bytes(16, 7));
}

TEST(CBC, DecryptErrorsAndLastByteUnpadding) {
  pv::Bytes empty, seventeen(17);
  EXPECT_EQ(cbcutil::decrypt(key16(), iv16(), empty).error().message(), "ciphertext isn't a multiple of block size: 0 / 16");
  EXPECT_EQ(cbcutil::decrypt(key16(), iv16(), seventeen).error().message(),
            "ciphertext isn't a multiple of block size: 17 / 16");

  // 0x20 is 32, the whole length: everything is stripped and the result is empty, not an error.
  pv::Bytes ct = cbcWithLastByte(0x20);
  EXPECT_TRUE(cbcutil::decrypt(key16(), iv16(), ct).value().empty());
  ct = cbcWithLastByte(0x21);
  EXPECT_EQ(cbcutil::decrypt(key16(), iv16(), ct).error().message(), "padding is greater then the length: 33 / 32");
  // A last byte of zero strips nothing and is no error.
  ct = cbcWithLastByte(0x00);
  EXPECT_EQ(cbcutil::decrypt(key16(), iv16(), ct).value().size(), 32u);
  // A p above 16 that fits is accepted; other padding bytes are not compared.
  ct = cbcWithLastByte(0x13);
  // 0x13 is 19, which leaves 32 - 19 = 13 bytes.
  EXPECT_EQ(cbcutil::decrypt(key16(), iv16(), ct).value().size(), 32u - 0x13);

  // A whole block, so the length check passes and the key or IV size is what fails.
  pv::Bytes block(16);
  EXPECT_FALSE(cbcutil::decrypt(pv::Bytes(15), iv16(), block).has_value());
  EXPECT_FALSE(cbcutil::decrypt(key16(), pv::Bytes(12), block).has_value());
  EXPECT_FALSE(cbcutil::encrypt(key16(), pv::Bytes(8), block).has_value());
}

TEST(CBC, WycheproofValidCases) {
  // Invalid cases of this set differ only in their padding; the last-byte rule accepts most of
  // them by design (callers authenticate before decrypting), so only valid cases are asserted.
  auto doc = testvec::load("wycheproof/aes_cbc_pkcs5_test.json");
  for (auto& g : doc["testGroups"]) {
    for (auto& t : g["tests"]) {
      if (t["result"] != "valid") continue;
      SCOPED_TRACE(t["tcId"].dump());
      pv::Bytes key = testvec::hex(t["key"]), iv = testvec::hex(t["iv"]), msg = testvec::hex(t["msg"]);
      pv::Bytes ct = testvec::hex(t["ct"]);
      EXPECT_EQ(cbcutil::encrypt(key, iv, msg).value(), ct);
      auto plain = cbcutil::decrypt(key, iv, ct).value();
      EXPECT_EQ(pv::Bytes(plain.begin(), plain.end()), msg);
    }
  }
}

TEST(GCM, Wycheproof) {
  auto doc = testvec::load("wycheproof/aes_gcm_test.json");
  for (auto& g : doc["testGroups"]) {
    // The vectors give sizes in bits: 96 is a 12-byte nonce, 128 a 16-byte tag.
    bool standardShape = g["ivSize"] == 96 && g["tagSize"] == 128;
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].dump());
      pv::Bytes key = testvec::hex(t["key"]), iv = testvec::hex(t["iv"]), aad = testvec::hex(t["aad"]);
      pv::Bytes msg = testvec::hex(t["msg"]), sealed = testvec::hex(t["ct"]), tag = testvec::hex(t["tag"]);
      // The vectors keep ciphertext and tag apart, while gcmutil handles them as one buffer with
      // the tag last.
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      auto opened = gcmutil::decrypt(key, iv, sealed, aad);
      if (!standardShape) {
        EXPECT_FALSE(opened.has_value());  // only 12-byte nonces and 16-byte tags are spoken
        continue;
      }
      if (t["result"] == "valid") {
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        EXPECT_EQ(*opened, msg);
        EXPECT_EQ(gcmutil::encrypt(key, iv, msg, aad).value(), sealed);
      } else {
        EXPECT_FALSE(opened.has_value());
      }
    }
  }
}

TEST(GCM, AuthFailureIsUnwrappedAndSetupErrorsAreWrapped) {
  pv::Bytes key(32, 1), iv(12, 2), msg = pv::toBytes("hello");
  auto sealed = gcmutil::encrypt(key, iv, msg, pv::toBytes("ad")).value();
  // The additional data differs only in letter case, which is enough to fail authentication.
  auto bad = gcmutil::decrypt(key, iv, sealed, pv::toBytes("AD"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().identity(), gcmutil::ErrGCMAuth.identity());
  // 20 bytes is not an AES key size (16, 24 or 32), so this fails in setup, before any data is
  // handled.
  auto badKey = gcmutil::prepare(pv::Bytes(20));
  ASSERT_FALSE(badKey.has_value());
  EXPECT_TRUE(badKey.error().message().starts_with("failed to initialize AES cipher: "));
  EXPECT_FALSE(gcmutil::encrypt(key, pv::Bytes(16), msg, {}).has_value());

  // One prepared cipher serves many nonces.
  auto c = gcmutil::prepare(key).value();
  pv::Bytes a, b;
  ASSERT_TRUE(c.seal(iv, msg, {}, a));
  ASSERT_TRUE(c.open(iv, a, {}, b));
  EXPECT_EQ(b, msg);
  // 15 bytes can't even hold the 16-byte tag. `b` still has the message from the successful open
  // above, which the next check relies on.
  EXPECT_FALSE(c.open(iv, pv::ByteView(a).first(15), {}, b));
  EXPECT_EQ(b, msg);  // untouched on failure
}

TEST(HKDF, WycheproofAndLengths) {
  auto doc = testvec::load("wycheproof/hkdf_sha256_test.json");
  for (auto& g : doc["testGroups"]) {
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].dump());
      int size = t["size"];
      if (t["result"] != "valid") {
        EXPECT_GT(size, 255);  // the only invalid inputs ask for more than a length byte can say
        continue;
      }
      // The cast below keeps eight bits, so a size of 256 would turn into 0 and compare the wrong
      // length.
      if (size > 255) continue;
      auto out = hkdfutil::sha256(testvec::hex(t["ikm"]), testvec::hex(t["salt"]), testvec::hex(t["info"]),
                                  static_cast<uint8_t>(size));
      EXPECT_EQ(pv::Bytes(out.view().begin(), out.view().end()), testvec::hex(t["okm"]));
    }
  }
  // Both ends of the length range: zero gives an empty result, not an error.
  EXPECT_EQ(hkdfutil::sha256(pv::toBytes("k"), {}, {}, 0).size(), 0u);
  EXPECT_EQ(hkdfutil::sha256(pv::toBytes("k"), {}, {}, 255).size(), 255u);
}

TEST(Hashes, KnownAnswers) {
  EXPECT_EQ(pv::hexEncode(sha256(pv::view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(pv::hexEncode(hmacSha256(pv::view("Jefe"), pv::view("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}
