// jsonSafe and the argument readers.
#include <gtest/gtest.h>

#include <cmath>

#include "apps/mac/core/value.hpp"

namespace postvine {
namespace {

TEST(JsonSafe, ConvertsWhatJsonCannotHold) {
  Dict d{{"inf", Any(INFINITY)},
         {"nan", Any(NAN)},
         {"none", Any()},
         {"date", Any(Date{1.5})},
         {"set", Any(Opaque{"{(1, 2)}"})},
         {"list", Any(List{Any(), Any(-INFINITY), Any("x")})},
         {"null", Any(Null{})},
         {"n", Any(int64_t{9007199254740993})}};
  EXPECT_EQ(jsonSafeText(Any(d)),
            R"({"date":1500,"inf":null,"list":[null,null,"x"],"n":9007199254740993,"nan":null,"none":null,)"
            R"("null":null,"set":"{(1, 2)}"})");
  EXPECT_EQ(jsonSafeText(Any()), "null");
  EXPECT_EQ(jsonSafeText(Any(std::optional<int>{})), "null");
  EXPECT_EQ(jsonSafeText(Any(std::optional<int>{4})), "4");
}

TEST(ArgumentReaders, ReadOnlyTheirKinds) {
  auto parsed = parseJson(R"({"s":"5","i":7,"f":-2.9,"t":true,"z":0,"o":{}})");
  ASSERT_TRUE(parsed);
  const Dict* args = parsed->get<Dict>();
  ASSERT_TRUE(args);
  EXPECT_EQ(argString(*args, "s"), "5");
  EXPECT_EQ(argString(*args, "i"), std::nullopt);
  EXPECT_EQ(argInt(*args, "i"), 7);
  EXPECT_EQ(argInt(*args, "f"), -2);  // cut toward zero
  EXPECT_EQ(argInt(*args, "t"), 1);
  EXPECT_EQ(argInt(*args, "s"), std::nullopt);
  EXPECT_EQ(argInt(*args, "missing"), std::nullopt);
  EXPECT_EQ(argBool(*args, "z"), false);
  EXPECT_EQ(argBool(*args, "f"), true);
  EXPECT_EQ(argBool(*args, "s"), std::nullopt);
  EXPECT_EQ(argBool(*args, "o"), std::nullopt);
}

}  // namespace
}  // namespace postvine
