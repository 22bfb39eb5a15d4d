// The handshake primitives against the published Noise_XX_25519_AESGCM_SHA256 vectors, driven in
// the standard message order (both sides, every handshake and transport message byte for byte),
// and the properties of the state that the connection driver relies on.
#include "tandri/socket/errors.hpp"
#include "tandri/socket/noise_handshake.hpp"

#include "common/encoding.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/keys.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <fstream>

using namespace tandri;

namespace {

pv::Bytes hex(const std::string& s) { return *pv::hexDecode(s); }
std::string hexOf(pv::ByteView b) { return pv::hexEncode(b); }

pv::Bytes concat(std::initializer_list<pv::ByteView> parts) {
  pv::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string paddedName(const std::string& name) {
  std::string s = name;
  s.resize(32, '\0');  // names up to the hash length are zero-padded, not hashed
  return s;
}

struct Party {
  NoiseHandshake hs;
  pv::Bytes s, e;
  static pv::Bytes pub(const pv::Bytes& priv) {
    Key32 k{};
    std::copy(priv.begin(), priv.end(), k.begin());
    auto p = NewKeyPairFromPrivateKey(k).Pub;
    return pv::Bytes(p.begin(), p.end());
  }
  pv::Bytes sPub() const { return pub(s); }
  pv::Bytes ePub() const { return pub(e); }
};

pv::ByteView sub(const pv::Bytes& b, size_t from, size_t n = std::string::npos) {
  return pv::ByteView(b).subspan(from, n == std::string::npos ? b.size() - from : n);
}

}  // namespace

TEST(NoiseVectors, XXBothSidesEveryMessage) {
  std::ifstream in(std::string(PV_SHARED_DIR) + "/vectors/noise/noise_25519_aesgcm_sha256.json");
  ASSERT_TRUE(in) << "vector file missing";
  auto doc = nlohmann::json::parse(in);
  int seen = 0;
  for (const auto& v : doc["vectors"]) {
    if (v["name"] != "Noise_XX_25519_AESGCM_SHA256") continue;
    ++seen;
    SCOPED_TRACE(v["source"].get<std::string>());
    Party I{{}, hex(v["init_static"]), hex(v["init_ephemeral"])};
    Party R{{}, hex(v["resp_static"]), hex(v["resp_ephemeral"])};
    const std::string name = paddedName(v["name"]);
    I.hs.Start(name, hex(v["init_prologue"]));
    R.hs.Start(name, hex(v["resp_prologue"]));
    const auto& msgs = v["messages"];
    ASSERT_GE(msgs.size(), 4u);
    auto payload = [&](size_t i) { return hex(msgs[i]["payload"]); };
    auto expected = [&](size_t i) { return msgs[i]["ciphertext"].get<std::string>(); };

    // -> e (no key yet: the payload travels in the clear and is mixed into the hash)
    I.hs.Authenticate(I.ePub());
    I.hs.Authenticate(payload(0));
    pv::Bytes m0 = concat({I.ePub(), payload(0)});
    EXPECT_EQ(hexOf(m0), expected(0));
    R.hs.Authenticate(sub(m0, 0, 32));
    R.hs.Authenticate(sub(m0, 32));

    // <- e, ee, s, es
    R.hs.Authenticate(R.ePub());
    ASSERT_TRUE(R.hs.MixSharedSecretIntoKey(R.e, sub(m0, 0, 32)));
    pv::Bytes encS = R.hs.Encrypt(R.sPub());
    ASSERT_TRUE(R.hs.MixSharedSecretIntoKey(R.s, sub(m0, 0, 32)));
    pv::Bytes m1 = concat({R.ePub(), encS, R.hs.Encrypt(payload(1))});
    EXPECT_EQ(hexOf(m1), expected(1));
    I.hs.Authenticate(sub(m1, 0, 32));
    ASSERT_TRUE(I.hs.MixSharedSecretIntoKey(I.e, sub(m1, 0, 32)));
    auto rs = I.hs.Decrypt(sub(m1, 32, 48));
    ASSERT_TRUE(rs);
    EXPECT_EQ(*rs, R.sPub());
    ASSERT_TRUE(I.hs.MixSharedSecretIntoKey(I.e, *rs));
    auto p1 = I.hs.Decrypt(sub(m1, 80));
    ASSERT_TRUE(p1);
    EXPECT_EQ(*p1, payload(1));

    // -> s, se
    pv::Bytes encIS = I.hs.Encrypt(I.sPub());
    ASSERT_TRUE(I.hs.MixSharedSecretIntoKey(I.s, sub(m1, 0, 32)));
    pv::Bytes m2 = concat({encIS, I.hs.Encrypt(payload(2))});
    EXPECT_EQ(hexOf(m2), expected(2));
    auto is = R.hs.Decrypt(sub(m2, 0, 48));
    ASSERT_TRUE(is);
    EXPECT_EQ(*is, I.sPub());
    ASSERT_TRUE(R.hs.MixSharedSecretIntoKey(R.e, *is));
    auto p2 = R.hs.Decrypt(sub(m2, 48));
    ASSERT_TRUE(p2);
    EXPECT_EQ(*p2, payload(2));

    EXPECT_EQ(hexOf(I.hs.hash()), hexOf(R.hs.hash()));
    if (v.contains("handshake_hash")) {
      EXPECT_EQ(hexOf(I.hs.hash()), v["handshake_hash"].get<std::string>());
    }

    // Transport: the responder speaks first after the initiator's last handshake message.
    auto ik = I.hs.Split();
    auto rk = R.hs.Split();
    ASSERT_TRUE(ik && rk);
    NoiseCipherState iSend(std::move(ik->write)), iRecv(std::move(ik->read));
    NoiseCipherState rSend(std::move(rk->read)), rRecv(std::move(rk->write));
    for (size_t i = 3; i < msgs.size(); ++i) {
      SCOPED_TRACE(i);
      bool fromResponder = (i % 2) == 1;
      auto& send = fromResponder ? rSend : iSend;
      auto& recv = fromResponder ? iRecv : rRecv;
      pv::Bytes ct, pt;
      ASSERT_TRUE(send.seal(payload(i), ct));
      EXPECT_EQ(hexOf(ct), expected(i));
      ASSERT_TRUE(recv.open(ct, pt));
      EXPECT_EQ(pt, payload(i));
    }
  }
  EXPECT_EQ(seen, 2);
}

namespace {

// HKDF-SHA256 through OpenSSL's own KDF, as an outside reference for the derivations.
pv::Bytes referenceHKDF(pv::ByteView salt, pv::ByteView ikm, size_t n) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  pv::Bytes out(n);
  uint8_t dummy = 0;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size()));
  // OpenSSL's HKDF wants a key buffer even when it is empty.
  EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.empty() ? &dummy : ikm.data(), static_cast<int>(ikm.size()));
  size_t len = n;
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace

TEST(NoiseHandshake, StartHashesPatternAndHeader) {
  const pv::Bytes header(WAConnHeader.begin(), WAConnHeader.end());
  NoiseHandshake hs;
  hs.Start(NoiseStartPattern, header);
  EXPECT_EQ(hexOf(hs.hash()), hexOf(sha256(concat({pv::view(NoiseStartPattern), header}))));

  // Any other length is hashed first.
  NoiseHandshake shortName;
  shortName.Start("Noise_XX_25519_AESGCM_SHA256", header);
  auto h0 = sha256(pv::view("Noise_XX_25519_AESGCM_SHA256"));
  EXPECT_EQ(hexOf(shortName.hash()), hexOf(sha256(concat({h0, header}))));
}

TEST(NoiseHandshake, SplitKeysAreTheTwoHalvesOfTheFinalDerivation) {
  // Right after Start the chaining key is the pattern itself, so the transport keys are
  // HKDF(salt = pattern, empty input): write = first 32 bytes, read = next 32.
  NoiseHandshake hs;
  hs.Start(NoiseStartPattern, WAConnHeader);
  auto keys = hs.Split();
  ASSERT_TRUE(keys);
  pv::Bytes okm = referenceHKDF(pv::view(NoiseStartPattern), {}, 64);
  auto write = gcmutil::prepare(pv::ByteView(okm).first(32));
  auto read = gcmutil::prepare(pv::ByteView(okm).subspan(32));
  const pv::Bytes msg = pv::toBytes("frame");
  pv::Bytes a, b, c, d;
  ASSERT_TRUE(keys->write.seal(generateIV(0), msg, {}, a));
  ASSERT_TRUE(write->seal(generateIV(0), msg, {}, b));
  ASSERT_TRUE(keys->read.seal(generateIV(7), msg, {}, c));
  ASSERT_TRUE(read->seal(generateIV(7), msg, {}, d));
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, d);
}

TEST(NoiseHandshake, FailedDecryptKeepsHashButUsesNonce) {
  auto setup = [](NoiseHandshake& hs) {
    hs.Start(NoiseStartPattern, WAConnHeader);
    ASSERT_TRUE(hs.MixIntoKey(pv::toBytes("shared secret")));
  };
  NoiseHandshake a, b;
  setup(a);
  setup(b);
  const pv::Bytes garbage(40, 0xAB);
  const pv::Bytes before(a.hash().begin(), a.hash().end());
  EXPECT_TRUE(pv::is(a.Decrypt(garbage).error(), gcmutil::ErrGCMAuth));
  EXPECT_EQ(pv::Bytes(a.hash().begin(), a.hash().end()), before);
  // a seals under nonce 1 with the unchanged hash; b opens it only if its own failure also moved
  // the counter and left the hash.
  pv::Bytes ct = a.Encrypt(pv::toBytes("payload"));
  EXPECT_FALSE(b.Decrypt(pv::Bytes(15, 0)));  // shorter than a tag
  auto pt = b.Decrypt(ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, pv::toBytes("payload"));
  EXPECT_EQ(hexOf(a.hash()), hexOf(b.hash()));
}

TEST(NoiseHandshake, LowOrderPublicKeyIsRefused) {
  NoiseHandshake hs;
  hs.Start(NoiseStartPattern, WAConnHeader);
  pv::Bytes priv(32, 0x42);
  auto st = hs.MixSharedSecretIntoKey(priv, pv::Bytes(32, 0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to do x25519 scalar multiplication: ")) << st.error().message();
}
