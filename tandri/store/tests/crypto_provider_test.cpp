// The OpenSSL crypto provider of the Signal library against published vectors: Wycheproof
// HMAC-SHA256 and AES-CBC-PKCS5, and libsignal-protocol-c's own XEdDSA signature vector, which
// exercises the provider's SHA-512 through the library's signing code.
#include <gtest/gtest.h>
#include <signal/curve.h>
#include <signal/signal_protocol.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "tandri/store/signal_context.hpp"

namespace tandri::store {
namespace {

// EXPECT only records a missing file, so the run goes on to parse, which throws on a stream that
// holds no JSON; the failure message then names the vector file.
nlohmann::json loadVectors(const std::string& rel) {
  std::ifstream in(std::string(PV_SHARED_DIR) + "/vectors/" + rel);
  EXPECT_TRUE(in.good()) << rel;
  return nlohmann::json::parse(in);
}

// A failed decode throws out of value() and ends the test, so a broken vector cannot pass as an
// empty input.
pv::Bytes hex(const nlohmann::json& v) { return pv::hexDecode(v.get<std::string>()).value(); }

// Owns one buffer allocated by the library: &b is handed to a provider call as its out-parameter,
// and the destructor frees the result even when an ASSERT returns early. Use one Buffer per call,
// and do not copy it, since two owners would free the same buffer.
struct Buffer {
  signal_buffer* b = nullptr;
  ~Buffer() { signal_buffer_free(b); }
  pv::Bytes bytes() const { return b ? pv::Bytes(signal_buffer_data(b), signal_buffer_data(b) + signal_buffer_len(b)) : pv::Bytes{}; }
};

TEST(CryptoProvider, WycheproofHmacSha256) {
  const auto& p = openSSLCryptoProvider();
  int checked = 0;
  const auto doc = loadVectors("wycheproof/hmac_sha256_test.json");
  for (const auto& g : doc["testGroups"]) {
    // tagSize is given in bits: 128 means a 16-byte tag, which is compared with the first 16 bytes
    // of the 32-byte MAC.
    const size_t tagBytes = g["tagSize"].get<size_t>() / 8;
    for (const auto& t : g["tests"]) {
      auto key = hex(t["key"]), msg = hex(t["msg"]), tag = hex(t["tag"]);
      void* ctx = nullptr;
      ASSERT_EQ(p.hmac_sha256_init_func(&ctx, key.data(), key.size(), nullptr), 0);
      // Feed in two pieces to exercise update.
      size_t half = msg.size() / 2;
      // A 5-byte message is fed as 2 and 3 bytes, and an empty one as two updates of length zero,
      // which must succeed too.
      ASSERT_EQ(p.hmac_sha256_update_func(ctx, msg.data(), half, nullptr), 0);
      ASSERT_EQ(p.hmac_sha256_update_func(ctx, msg.data() + half, msg.size() - half, nullptr), 0);
      Buffer out;
      ASSERT_EQ(p.hmac_sha256_final_func(ctx, &out.b, nullptr), 0);
      p.hmac_sha256_cleanup_func(ctx, nullptr);
      auto mac = out.bytes();
      // Checked before the comparison because std::equal reads as many bytes from mac as tag
      // holds.
      ASSERT_EQ(mac.size(), 32u);
      bool match = std::equal(tag.begin(), tag.end(), mac.begin()) && tag.size() == tagBytes;
      // Works both ways: a vector marked invalid must fail to match, so a provider that returned
      // the expected tag for it would also be caught.
      EXPECT_EQ(match, t["result"] == "valid") << "tcId " << t["tcId"];
      checked++;
    }
  }
  // Without this, a file with no test groups would let the test pass without having checked
  // anything.
  EXPECT_GT(checked, 0);
}

TEST(CryptoProvider, WycheproofAesCbcPkcs5) {
  const auto& p = openSSLCryptoProvider();
  const auto doc = loadVectors("wycheproof/aes_cbc_pkcs5_test.json");
  for (const auto& g : doc["testGroups"]) {
    for (const auto& t : g["tests"]) {
      auto key = hex(t["key"]), iv = hex(t["iv"]), msg = hex(t["msg"]), ct = hex(t["ct"]);
      const bool valid = t["result"] == "valid";
      Buffer dec;
      // Decryption runs for every vector, since bad padding can only show up there. Encryption
      // follows for the valid ones alone and must give exactly the listed ciphertext.
      int rc = p.decrypt_func(&dec.b, SG_CIPHER_AES_CBC_PKCS5, key.data(), key.size(), iv.data(), iv.size(), ct.data(),
                              ct.size(), nullptr);
      if (valid) {
        ASSERT_EQ(rc, 0) << "tcId " << t["tcId"];
        EXPECT_EQ(dec.bytes(), msg) << "tcId " << t["tcId"];
        Buffer enc;
        ASSERT_EQ(p.encrypt_func(&enc.b, SG_CIPHER_AES_CBC_PKCS5, key.data(), key.size(), iv.data(), iv.size(),
                                 msg.data(), msg.size(), nullptr), 0);
        EXPECT_EQ(enc.bytes(), ct) << "tcId " << t["tcId"];
      } else {
        EXPECT_NE(rc, 0) << "tcId " << t["tcId"] << " " << t["comment"];
      }
    }
  }
}

TEST(CryptoProvider, RefusesUnknownCipherAndBadSizes) {
  const auto& p = openSSLCryptoProvider();
  uint8_t key[32] = {}, iv[16] = {}, data[16] = {};
  // Each case has one thing wrong and the rest fitting: a cipher number that is neither constant,
  // a 20-byte key, a 12-byte IV. The lengths never exceed the arrays above, so even a provider
  // that accepted them would not read past the end.
  struct Case { int cipher; size_t keyLen, ivLen; } cases[] = {{3, 32, 16}, {SG_CIPHER_AES_CBC_PKCS5, 20, 16},
                                                               {SG_CIPHER_AES_CTR_NOPADDING, 32, 12}};
  for (auto c : cases) {
    Buffer out;
    EXPECT_NE(p.encrypt_func(&out.b, c.cipher, key, c.keyLen, iv, c.ivLen, data, sizeof data, nullptr), 0);
    // A refusal must leave the out-parameter untouched, so that a caller has nothing to free.
    EXPECT_EQ(out.b, nullptr);
  }
}

TEST(CryptoProvider, AesCtrMatchesAcrossDirections) {
  const auto& p = openSSLCryptoProvider();
  uint8_t key[32], iv[16];
  ASSERT_EQ(p.random_func(key, sizeof key, nullptr), 0);
  ASSERT_EQ(p.random_func(iv, sizeof iv, nullptr), 0);
  const uint8_t msg[] = "no padding for counter mode, odd length";
  Buffer enc, dec;
  ASSERT_EQ(p.encrypt_func(&enc.b, SG_CIPHER_AES_CTR_NOPADDING, key, 32, iv, 16, msg, sizeof msg, nullptr), 0);
  // sizeof counts the terminating zero, so the message is 40 bytes: two full 16-byte blocks and 8
  // over. Padding would have made the output 48 bytes.
  EXPECT_EQ(signal_buffer_len(enc.b), sizeof msg);
  ASSERT_EQ(p.decrypt_func(&dec.b, SG_CIPHER_AES_CTR_NOPADDING, key, 32, iv, 16, signal_buffer_data(enc.b),
                           signal_buffer_len(enc.b), nullptr), 0);
  EXPECT_EQ(dec.bytes(), pv::Bytes(msg, msg + sizeof msg));
}

TEST(CryptoProvider, LibraryXeddsaVector) {
  const auto doc = loadVectors("signal/curve25519_xeddsa.json");
  const auto& v = doc["signature"];
  auto pub = hex(v["identity_public"]), msg = hex(v["message"]), sig = hex(v["signature"]);
  auto priv = hex(v["identity_private"]);
  ec_public_key* key = nullptr;
  ASSERT_EQ(curve_decode_point(&key, pub.data(), pub.size(), signalContext()), 0);
  EXPECT_EQ(curve_verify_signature(key, msg.data(), msg.size(), sig.data(), sig.size()), 1);
  sig[5] ^= 1;
  // Verification gives 1 only for a good signature. Zero for a mismatch and a negative error code
  // both count as refusal here.
  EXPECT_NE(curve_verify_signature(key, msg.data(), msg.size(), sig.data(), sig.size()), 1);

  // A signature made through the provider (random nonce, SHA-512) verifies against the same key.
  ec_private_key* pk = nullptr;
  ASSERT_EQ(curve_decode_private_point(&pk, priv.data(), priv.size(), signalContext()), 0);
  Buffer made;
  ASSERT_EQ(curve_calculate_signature(signalContext(), &made.b, pk, msg.data(), msg.size()), 0);
  // The random nonce makes the signature bytes differ from run to run, so they are checked by
  // verifying and not by comparing with the vector.
  EXPECT_EQ(curve_verify_signature(key, msg.data(), msg.size(), signal_buffer_data(made.b), signal_buffer_len(made.b)), 1);
  SIGNAL_UNREF(pk);
  SIGNAL_UNREF(key);
}

}  // namespace
}  // namespace tandri::store
