/*
 * Checks the header parser on literal texts, then the table that steps() builds from the embedded
 * files. The second test fixes the target and compat of each step, so a new step with a compat
 * other than 8 needs its expectation changed too.
 */
#include "tandri/store/sqlstore/upgrades/steps.hpp"

#include <gtest/gtest.h>

namespace tandri::store::upgrades {
namespace {

TEST(UpgradeSteps, HeaderForms) {
  struct Case { const char* text; int from, to, compat; const char* message; } cases[] = {
      {"-- v0 -> v16 (compatible with v8+): Latest schema\nCREATE", 0, 16, 8, "Latest schema"},
      {"-- v3: Add privacy tokens table\n", 2, 3, 3, "Add privacy tokens table"},
      {"-- v6 -> v7: Add lid column\r\nALTER", 6, 7, 7, "Add lid column"},
      {"-- v9 (compatible with v8+): x", 8, 9, 8, "x"},
  };
  for (const auto& c : cases) {
    auto s = parseStep(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    EXPECT_EQ(s->from, c.from) << c.text;
    EXPECT_EQ(s->to, c.to) << c.text;
    EXPECT_EQ(s->compat, c.compat) << c.text;
    EXPECT_EQ(s->message, c.message) << c.text;
  }
  // The refused headers have, in turn, no "-- v", no number, a target below the start, a compat
  // without its "+", and no ": ".
  for (const char* bad : {"CREATE TABLE x", "-- v: x", "-- v3 -> v2: backwards", "-- v3 (compatible with v2): x",
                          "-- v3 no colon"}) {
    EXPECT_FALSE(parseStep(bad)) << bad;
  }
}

TEST(UpgradeSteps, TheCompiledChain) {
  const auto& t = steps();
  ASSERT_TRUE(t[0]);
  EXPECT_EQ(t[0]->to, kLatestVersion);
  EXPECT_EQ(t[0]->compat, 8);
  EXPECT_FALSE(t[1]) << "version 1 moves to 2 with nothing run";
  for (int v = 2; v < kLatestVersion; v++) {
    ASSERT_TRUE(t[v]) << v;
    EXPECT_EQ(t[v]->to, v + 1) << v;
    // For example, 4 to 5 has compat 5, 6 to 7 still allows 6, and the steps from 7 on have 8.
    EXPECT_EQ(t[v]->compat, v <= 5 ? v + 1 : (v == 6 ? 6 : 8)) << v;
  }
}

}  // namespace
}  // namespace tandri::store::upgrades
