/*
 * Checks the token tables and the lookups built over them. The first test walks the tables alone
 * for gaps and repeats; the second pins a few known positions, then goes from text to index and
 * from index to text, failures included.
 */
#include "tandri/binary/token/token.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace tandri::token;

TEST(Tokens, DictionariesAreCompleteAndDistinct) {
  std::set<std::string_view> seen;
  EXPECT_EQ(SingleByteTokens[0], "");
  // Entry 0 is the empty string checked above, so the walk starts at 1.
  for (size_t i = 1; i < SingleByteTokens.size(); ++i) {
    EXPECT_FALSE(SingleByteTokens[i].empty()) << i;
    EXPECT_TRUE(seen.insert(SingleByteTokens[i]).second) << SingleByteTokens[i];
  }
  for (const auto& d : DoubleByteTokens)
    for (auto t : d) EXPECT_TRUE(seen.insert(t).second) << t;
  // 235 single-byte tokens plus 4 * 256 = 1024 double-byte ones.
  EXPECT_EQ(seen.size(), 1259u);
}

TEST(Tokens, SpotValuesAndLookups) {
  EXPECT_EQ(SingleByteTokens[3], "s.whatsapp.net");
  EXPECT_EQ(SingleByteTokens[25], "iq");
  EXPECT_EQ(SingleByteTokens[155], "true");
  EXPECT_EQ(SingleByteTokens[235], "screen_height");
  EXPECT_EQ(DoubleByteTokens[0][15], "false");
  EXPECT_EQ(DoubleByteTokens[0][200], "https://www.whatsapp.com/otp/copy/");
  EXPECT_EQ(DoubleByteTokens[1][15], "https://www.whatsapp.com/otp/code");
  EXPECT_EQ(DoubleByteTokens[2][62].size(), 39u);
  EXPECT_EQ(DoubleByteTokens[3][255], "1961");

  EXPECT_EQ(IndexOfSingleToken("iq"), 25);
  // "false" sits in a two-byte dictionary and "iq" in the one-byte list, so each typed lookup must
  // refuse the other's token.
  EXPECT_EQ(IndexOfSingleToken("false"), std::nullopt);
  EXPECT_EQ(IndexOfSingleToken(""), std::nullopt);
  EXPECT_EQ(IndexOfDoubleByteToken("false"), (DoubleByteTokenIndex{0, 15}));
  EXPECT_EQ(IndexOfDoubleByteToken("iq"), std::nullopt);
  for (size_t d = 0; d < 4; ++d)
    for (size_t i = 0; i < 256; ++i)
      ASSERT_EQ(IndexOfDoubleByteToken(DoubleByteTokens[d][i]), (DoubleByteTokenIndex{uint8_t(d), uint8_t(i)}));

  EXPECT_EQ(GetDoubleToken(1, 0).value(), "reject");
  EXPECT_EQ(GetDoubleToken(4, 1).error().message(), "index out of double byte token bounds 4-1");
  EXPECT_EQ(GetDoubleToken(0, 256).error().message(), "index out of double byte token index 0 bounds 256");
}
