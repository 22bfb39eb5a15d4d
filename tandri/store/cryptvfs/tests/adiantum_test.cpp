// The published Adiantum, XChaCha12 and NHPoly1305 vectors, byte for byte.
#include "common/encoding.hpp"
#include "tandri/store/cryptvfs/adiantum.hpp"
#include "tandri/store/cryptvfs/chacha.hpp"
#include "tandri/store/cryptvfs/poly1305.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace tandri::cryptvfs;

namespace {

// Checks the cipher and its two building blocks against JSON vector files, and the vector
// keystream code against the portable code. The Paths fixture sets the process-wide SIMD level
// before a test body runs, so each TEST_P body repeats per level without naming it. Vector tests
// load a file here, decode its hex fields and compare results as hex text, which keeps failures
// readable.
nlohmann::json vectors(const char* file) {
  std::ifstream in(std::string(PV_SHARED_DIR) + "/vectors/adiantum/" + file);
  EXPECT_TRUE(in) << file;
  return nlohmann::json::parse(in);
}

pv::Bytes unhex(const nlohmann::json& v) { return pv::hexDecode(v.get<std::string>()).value(); }
std::string hex(pv::ByteView b) { return pv::hexEncode(b); }

}  // namespace

// Every vector runs on the AVX-512 and AVX2 paths (where the CPU has them) and on the portable ones.
class Paths : public ::testing::TestWithParam<Simd> {
 protected:
  void SetUp() override {
    // The level is read back after setting it, since setSimd may settle on something other than
    // the request; without the skip, a run could pass under the name of a path it never used.
    setSimd(GetParam());
    if (simd() != GetParam()) GTEST_SKIP() << "the CPU lacks this vector extension";
  }
  // The level outlives the test, so the highest one is requested again for tests that do not use
  // this fixture. This also runs after a skip in SetUp.
  void TearDown() override { setSimd(Simd::Avx512); }
};
INSTANTIATE_TEST_SUITE_P(Adiantum, Paths, ::testing::Values(Simd::Portable, Simd::Avx2, Simd::Avx512),
                         [](const auto& info) {
                           return info.param == Simd::Avx512 ? "avx512" : info.param == Simd::Avx2 ? "avx2" : "portable";
                         });

TEST_P(Paths, PublishedAdiantumVectorsEncryptAndDecrypt) {
  auto all = vectors("Adiantum_XChaCha12_32_AES256.json");
  // An empty list would make the loop pass without checking anything.
  ASSERT_FALSE(all.empty());
  for (const auto& v : all) {
    SCOPED_TRACE(v["description"].get<std::string>());
    auto key = unhex(v["input"]["key_hex"]);
    auto tweak = unhex(v["input"]["tweak_hex"]);
    auto plain = unhex(v["plaintext_hex"]);
    auto cipher = unhex(v["ciphertext_hex"]);
    auto a = Adiantum::create(key);
    ASSERT_TRUE(a);
    pv::Bytes buf = plain;
    ASSERT_TRUE(a->encrypt(tweak, buf.data(), buf.size()));
    EXPECT_EQ(hex(buf), hex(cipher)) << "length " << plain.size() << " tweak " << tweak.size();
    // Decrypts in place what encrypt just produced, so the buffer must return to the plaintext.
    ASSERT_TRUE(a->decrypt(tweak, buf.data(), buf.size()));
    EXPECT_EQ(hex(buf), hex(plain));
  }
}

// Probes one byte below each limit: a 31-byte key and a 15-byte message. The refused encrypt must
// also leave the buffer as it was, hence the comparison with the fill value 7.
TEST(Adiantum, RejectsShortKeysAndMessages) {
  EXPECT_FALSE(Adiantum::create(pv::Bytes(31)));
  auto a = Adiantum::create(pv::Bytes(32));
  ASSERT_TRUE(a);
  pv::Bytes m(15, 7);
  EXPECT_FALSE(a->encrypt({}, m.data(), m.size()));
  EXPECT_EQ(m, pv::Bytes(15, 7));
}

TEST_P(Paths, ComponentXChaCha12) {
  for (const auto& v : vectors("XChaCha12_32.json")) {
    SCOPED_TRACE(v["description"].get<std::string>());
    auto key = unhex(v["input"]["key_hex"]);
    auto nonce = unhex(v["input"]["nonce_hex"]);
    for (const auto& t : v["tests"]) {
      auto want = unhex(t["result_hex"]);
      pv::Bytes got(want.size());
      // got starts as zeros and serves as both input and output, so the XOR leaves the bare
      // keystream. The vector's offset goes in as the block counter.
      xchacha12Xor(key.data(), nonce.data(), t["input"]["offset"].get<uint64_t>(), got.data(), got.data(), got.size());
      EXPECT_EQ(hex(got), hex(want)) << "offset " << t["input"]["offset"];
    }
  }
}

// The published keystream vectors are one block long; longer runs (whole and partial vector
// passes, a block counter carrying into its high word) must equal the portable path's.
TEST_P(Paths, KeystreamEqualsThePortablePathsAtAnyLengthAndCounter) {
  const uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  const uint8_t nonce[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  // 0xfffffff9 is 7 below 2^32, so the first seven 64-byte blocks stay in the low word and the
  // eighth carries. Lengths from 511 up reach that block; 1, 63 and 64 do not.
  for (uint64_t counter : {uint64_t(0), uint64_t(0xfffffff9)}) {
    for (size_t n : {size_t(1), size_t(63), size_t(64), size_t(511), size_t(1000), size_t(1024), size_t(1087),
                     size_t(4080), size_t(5000)}) {
      SCOPED_TRACE(::testing::Message() << "counter " << counter << ", " << n << " bytes");
      pv::Bytes in(n);
      for (size_t i = 0; i < n; ++i) in[i] = uint8_t(i * 31 + 7);
      // The extra byte 0xee is a guard: it must survive, showing that a partial last block did not
      // write beyond n.
      pv::Bytes got(n + 1, 0xee), want(n);
      xchacha12Xor(key, nonce, counter, in.data(), got.data(), n);
      Simd level = simd();
      setSimd(Simd::Portable);
      xchacha12Xor(key, nonce, counter, in.data(), want.data(), n);
      // Puts back the level under test; otherwise later rounds would compare the portable path
      // with itself.
      setSimd(level);
      EXPECT_EQ(hex(pv::ByteView(got.data(), n)), hex(want));
      EXPECT_EQ(got[n], 0xee) << "wrote past the end";
    }
  }
}

TEST_P(Paths, ComponentNHPoly1305) {
  for (const auto& v : vectors("NHPoly1305.json")) {
    SCOPED_TRACE(v["description"].get<std::string>());
    auto key = unhex(v["input"]["key_hex"]);
    auto msg = unhex(v["input"]["message_hex"]);
    // 16 + 268 * 4 = 1088 bytes. The check must stop the test, because the loop below reads that
    // many bytes from key.
    ASSERT_EQ(key.size(), 16 + kNhKeyWords * 4);
    uint32_t nh[kNhKeyWords];
    for (size_t i = 0; i < kNhKeyWords; ++i) {
      const uint8_t* p = key.data() + 16 + 4 * i;
      nh[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    uint8_t out[16];
    nhPoly1305(poly1305Clamp(key.data()), nh, msg.data(), msg.size(), out);
    // The expected text is compared as it stands in the file, without decoding, so its letter case
    // must match what hexEncode writes.
    EXPECT_EQ(hex(pv::ByteView(out, 16)), v["hash_hex"].get<std::string>()) << "length " << msg.size();
  }
}
