/*
 * Checks base64 and hex in both directions, on fixed vectors and on a long generated input. The
 * base64 tests cover the standard and URL alphabets, padded and unpadded, and the strictness of
 * the decoder. Encoded text is compared character for character, while a decoder's result is
 * tested for success before its bytes are read, or is expected to be an error.
 */
#include "common/encoding.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace pv;

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(base64Encode(std::string_view(plain)), enc);
    auto d = base64Decode(enc);
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(text(*d), plain);
    std::string raw(enc);
    // Derives the unpadded form from the padded one: "Zg==" has its last other character at index
    // 1 and is cut to "Zg". For the empty string npos + 1 wraps to 0, so the erase does nothing.
    raw.erase(raw.find_last_not_of('=') + 1);
    EXPECT_EQ(base64Encode(std::string_view(plain), B64::StdRaw), raw);
    auto r = base64Decode(raw, B64::StdRaw);
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(text(*r), plain);
  }
}

TEST(Base64, UrlAlphabet) {
  // These 24 bits split into the sextets 62, 63, 62, 63, the only two values on which the
  // alphabets differ.
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(b), "+/+/");
  EXPECT_EQ(base64Encode(b, B64::Url), "-_-_");
  EXPECT_EQ(*base64Decode("-_-_", B64::UrlRaw), b);
  EXPECT_FALSE(base64Decode("+/+/", B64::Url));
  EXPECT_FALSE(base64Decode("-_-_", B64::Std));
}

// Long input against a bit-at-a-time encoder: every 12-bit group of both alphabets occurs.
TEST(Base64, LongInputMatchesABitwiseEncoder) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // 65537 is 3 * 21845 + 2, so the input ends in a partial group.
  Bytes data(65536 + 1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (auto [kind, alphabet] : {std::pair{B64::Std, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
                                std::pair{B64::UrlRaw, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"}}) {
    std::string expected;
    for (size_t bit = 0; bit < data.size() * 8; bit += 6) {
      int v = 0;
      // Takes bits from the highest of each byte down; those past the end count as 0, which fills
      // up the last sextet.
      for (size_t k = bit; k < bit + 6; ++k) v = v << 1 | (k < data.size() * 8 ? data[k / 8] >> (7 - k % 8) & 1 : 0);
      expected += alphabet[v];
    }
    if (kind == B64::Std) expected += "=";  // two bytes past the last whole group
    EXPECT_EQ(base64Encode(data, kind), expected);
    EXPECT_EQ(*base64Decode(expected, kind), data);
  }
}

TEST(Base64, StrictDecoderRefuses) {
  const std::pair<const char*, B64> bad[] = {
      {"Zg=", B64::Std},      // length not a multiple of 4
      {"Zg", B64::Std},       // padding missing
      {"Zh==", B64::Std},     // non-zero trailing bits
      {"Zm9v\n", B64::Std},   // white space
      {"Z===", B64::Std},     // too much padding
      {"Zm=v", B64::Std},     // padding inside
      {"Zg==", B64::StdRaw},  // padding where none is allowed
      {"Z", B64::StdRaw},     // a lone sextet is no byte
  };
  for (auto [t, k] : bad) EXPECT_FALSE(base64Decode(t, k)) << t;
  // The first group is good, so the reported offset must be that of the "!", counted from 0.
  auto e = base64Decode("Zm9v!A==");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "illegal base64 data at input byte 4");
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(hexEncode(Bytes{0xab}, true), "AB");
  EXPECT_EQ(*hexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(hexDecode("abc"));
  // The "0" is a valid digit; the error must point at the "g".
  auto e = hexDecode("0g");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("offset 1"), std::string::npos);
}
