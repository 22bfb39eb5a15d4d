/*
 * Checks the JSON output byte for byte: string escaping under each option, number forms, key order
 * and nesting. Strings and doubles go straight through the append functions, trees through
 * write(), and one test drives the streaming Writer by hand. Expected texts are mostly raw
 * literals, so that their backslashes are the ones in the output.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace pv::json;

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    WriteOptions opt;
    std::string want;
  };
  WriteOptions html{.escapeHtml = true};
  WriteOptions seps{.escapeLineSeparators = true};
  WriteOptions slash{.escapeSlash = true};
  const Case cases[] = {
      {"plain", {}, R"("plain")"},
      {"q\"b\\", {}, R"("q\"b\\")"},
      {"\n\r\t\b\f", {}, R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), {}, R"("\u0001\u001f\u0000")"},
      {"<a&b>", {}, R"("<a&b>")"},
      {"<a&b>", html, R"("\u003ca\u0026b\u003e")"},
      {"a\u2028b\u2029", {}, "\"a\u2028b\u2029\""},
      {"a\u2028b\u2029", seps, R"("a\u2028b\u2029")"},
      {"a/b", {}, R"("a/b")"},
      {"a/b", slash, R"("a\/b")"},
      {"\xff", {}, "\"\xEF\xBF\xBD\""},                 // stray byte
      {"a\xC3", {}, "\"a\xEF\xBF\xBD\""},               // truncated sequence
      {"\xC0\xAF", {}, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong "/"
      {"\xED\xA0\x80", {}, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"h\xC3\xA9 \xF0\x9F\x98\x80", {}, "\"h\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in, c.opt);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, Numbers) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"}, {1e-7, "1e-7"}, {1e-6, "0.000001"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {-0.0, "-0"}, {0.0, "0"}, {3.0, "3"}, {-2.5, "-2.5"}, {123456.789, "123456.789"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"}, {std::numeric_limits<double>::infinity(), "null"}};
  for (auto [d, want] : cases) {
    std::string out;
    appendDouble(out, d);
    EXPECT_EQ(out, want);
  }
  // The lowest int64_t is written as a subtraction because 9223372036854775808 alone does not fit
  // the signed type.
  EXPECT_EQ(write(Value(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  // This value exceeds int64_t, and a double could not hold all its digits, so it passes only if
  // the unsigned type is kept to the end.
  EXPECT_EQ(write(Value(uint64_t{18446744073709551615ull})), "18446744073709551615");
}

TEST(JsonWriter, KeyOrderAndNesting) {
  Value v = Value::object();
  v.set("b", 1).set("a", Value::array().push(true).push(nullptr).push("x")).set("B", Value::object()).set("c", Value::raw("[1,2]"));
  EXPECT_EQ(write(v), R"({"b":1,"a":[true,null,"x"],"B":{},"c":[1,2]})");
  // "B" is 0x42 and "a" is 0x61, so capitals come first. Only members are reordered; the array and
  // the raw text stay as they are.
  EXPECT_EQ(write(v, {.sortKeys = true}), R"({"B":{},"a":[true,null,"x"],"b":1,"c":[1,2]})");
  // Bytewise: a UTF-8 lead byte sorts after every ASCII key.
  Value u = Value::object();
  // 0xC3 must compare as 195, above "z" at 122; as a signed char it would be negative and sort
  // first.
  u.set("\xC3\xA9", 1).set("z", 2);
  EXPECT_EQ(write(u, {.sortKeys = true}), "{\"z\":2,\"\xC3\xA9\":1}");
}

TEST(JsonWriter, StreamingWriter) {
  Writer w;
  // Commas are the writer's job: one before each later element or key, none after a key or inside
  // the empty object.
  w.beginObject().key("a").beginArray().number(1).number(2.5).endArray().key("b").string("x").key("c").beginObject().endObject().endObject();
  EXPECT_EQ(w.str(), R"({"a":[1,2.5],"b":"x","c":{}})");
}
