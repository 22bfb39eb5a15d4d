// PBKDF2-HMAC-SHA256 against RFC 7914 section 11 and Project Wycheproof, AES-256-CTR against NIST
// SP 800-38A F.5.5/F.5.6, and the counter's carry across all 128 bits.
#include "tandri/util/linkcrypto.hpp"

#include "tandri/util/tests/vectors.hpp"

#include <gtest/gtest.h>

namespace tandri {
namespace {

using testvec::hex;

TEST(LinkCrypto, Pbkdf2Rfc7914) {
  struct Case {
    const char *password, *salt;
    uint32_t iterations;
    const char* dk;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    auto dk = linkcrypto::pbkdf2Sha256(pv::view(c.password), pv::view(c.salt), c.iterations, 64);
    ASSERT_TRUE(dk);
    EXPECT_EQ(pv::hexEncode(dk->view()), c.dk) << c.password;
  }
}

TEST(LinkCrypto, Pbkdf2Wycheproof) {
  auto doc = testvec::load("wycheproof/pbkdf2_hmacsha256_test.json");
  int n = 0;
  for (const auto& g : doc["testGroups"]) {
    for (const auto& t : g["tests"]) {
      auto dk = linkcrypto::pbkdf2Sha256(hex(t["password"]), hex(t["salt"]), t["iterationCount"].get<uint32_t>(),
                                         t["dkLen"].get<size_t>());
      ASSERT_TRUE(dk) << t["tcId"];
      EXPECT_EQ(pv::hexEncode(dk->view()), t["dk"].get<std::string>()) << t["tcId"];
      ++n;
    }
  }
  EXPECT_GT(n, 0);
}

TEST(LinkCrypto, Pbkdf2RefusesZeroIterationsAndLength) {
  EXPECT_FALSE(linkcrypto::pbkdf2Sha256(pv::view("p"), pv::view("s"), 0, 32));
  EXPECT_FALSE(linkcrypto::pbkdf2Sha256(pv::view("p"), pv::view("s"), 1, 0));
}

TEST(LinkCrypto, Aes256CtrNist) {
  const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto plain = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";
  auto enc = linkcrypto::aes256ctr(key, iv, plain);
  ASSERT_TRUE(enc);
  EXPECT_EQ(pv::hexEncode(*enc), cipher);
  auto dec = linkcrypto::aes256ctr(key, iv, *enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, plain);
  // A part that is not a whole block (the 32-byte key of the pairing is two blocks, but nothing
  // in the cipher depends on that).
  auto part = linkcrypto::aes256ctr(key, iv, pv::ByteView(plain).first(20));
  ASSERT_TRUE(part);
  EXPECT_EQ(pv::hexEncode(*part), cipher.substr(0, 40));
}

// The counter is one 128-bit number: all-ones wraps to zero, carrying through every byte, so the
// second block of a run from ff…ff is the first block of a run from 00…00.
TEST(LinkCrypto, Aes256CtrCounterCarry) {
  const pv::Bytes key(32, 0x42), zeros(32, 0);
  auto fromMax = linkcrypto::aes256ctr(key, pv::Bytes(16, 0xff), zeros);
  auto fromZero = linkcrypto::aes256ctr(key, pv::Bytes(16, 0x00), pv::ByteView(zeros).first(16));
  ASSERT_TRUE(fromMax && fromZero);
  EXPECT_EQ(pv::Bytes(fromMax->begin() + 16, fromMax->end()), *fromZero);
}

TEST(LinkCrypto, Aes256CtrRefusesBadSizes) {
  auto k = linkcrypto::aes256ctr(pv::Bytes(16, 1), pv::Bytes(16, 0), pv::Bytes(4, 0));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "invalid key size 16");
  auto iv = linkcrypto::aes256ctr(pv::Bytes(32, 1), pv::Bytes(12, 0), pv::Bytes(4, 0));
  ASSERT_FALSE(iv);
  EXPECT_EQ(iv.error().message(), "invalid IV size 12");
}

}  // namespace
}  // namespace tandri
