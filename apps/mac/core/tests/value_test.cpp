// Reading JSON text, jsonSafe and the argument readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apps/mac/core/value.hpp"

namespace postvine {
namespace {

TEST(JsonSafe, ConvertsWhatJsonCannotHold) {
  // The integer is 2^53 + 1, which a double cannot hold, so a detour through double would show up
  // as a changed last digit. The date of 1.5 seconds comes out as 1500 milliseconds.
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
  // An empty optional becomes an Any holding none, which is written as null; a filled one is
  // written as its content.
  EXPECT_EQ(jsonSafeText(Any(std::optional<int>{})), "null");
  EXPECT_EQ(jsonSafeText(Any(std::optional<int>{4})), "4");
}

TEST(ParseJson, KeepsJsonKindsAndRefusesMalformedText) {
  // The two large numbers lie on either side of the integer limit: 2^63 - 1 stays an integer and
  // 2^64 - 1 becomes a double. "1e2" is a double although its value is whole.
  struct Case {
    const char* text;
    Any value;
  } cases[] = {
      {R"({"a":[1,-2,2.5,true,null,"x"],"b":{}})",
       Any(Dict{{"a", List{Any(1), Any(-2), Any(2.5), Any(true), Any(Null{}), Any("x")}}, {"b", Dict{}}})},
      {"9223372036854775807", Any(int64_t{9223372036854775807})},
      {"18446744073709551615", Any(18446744073709551615.0)},  // past int64: a double
      {"1e2", Any(100.0)},
      {R"({"k":1,"k":2})", Any(Dict{{"k", 2}})},  // a repeated key keeps its last value
      {R"("\u00e9\ud83d\ude00")", Any("\u00e9\U0001F600")},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // Besides broken syntax, this covers empty text, text after a complete value, and a byte that is
  // not valid UTF-8.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\"", "nope", "{\"a\" 1}"}) {
    EXPECT_FALSE(parseJson(bad)) << bad;
  }
}

// A line of 30,000 nested arrays or objects (60 KB) once overflowed the stack of the walk that
// turned the parsed document into a value.
TEST(ParseJson, NestingIsBounded) {
  auto nested = [](size_t depth, const char* open, const char* close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += "0";
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    auto ok = parseJson(nested(kMaxJsonDepth, open, close));
    ASSERT_TRUE(ok) << open;
    const Any* v = &*ok;
    // Steps down one level at a time, through element 0 or key "a". Reaching the 0 after exactly
    // kMaxJsonDepth steps shows that no level was lost.
    for (size_t i = 0; i < kMaxJsonDepth; ++i) v = v->get<List>() ? &v->get<List>()->at(0) : &v->get<Dict>()->at("a");
    EXPECT_EQ(*v, Any(0));
    // The limit is inclusive: 256 levels are read and the 257th is refused.
    EXPECT_FALSE(parseJson(nested(kMaxJsonDepth + 1, open, close))) << open;
    EXPECT_FALSE(parseJson(nested(30000, open, close))) << open;
  }
}

TEST(ArgumentReaders, ReadOnlyTheirKinds) {
  // "u" is past int64 and "e" is written with a fraction, so both arrive as doubles and exercise
  // the clamping in argInt. "e" is exactly -2^63, the lowest integer itself.
  auto parsed = parseJson(
      R"({"s":"5","i":7,"f":-2.9,"t":true,"z":0,"o":{},"big":1e300,"small":-1e300,"u":18446744073709551615,"e":-9223372036854775808.0})");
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
  // Numbers past the integer range read as its nearest end, not as no number.
  EXPECT_EQ(argInt(*args, "big"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(argInt(*args, "u"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(argInt(*args, "small"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(argInt(*args, "e"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(argBool(*args, "z"), false);
  // Any number other than zero is true, so -2.9 is too.
  EXPECT_EQ(argBool(*args, "f"), true);
  EXPECT_EQ(argBool(*args, "s"), std::nullopt);
  EXPECT_EQ(argBool(*args, "o"), std::nullopt);
}

}  // namespace
}  // namespace postvine
