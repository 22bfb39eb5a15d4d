/*
 * Checks the text and JSON forms of a Node as exact strings. Text cases call toString with the
 * default settings and, where layout matters, again with IndentXML on; JSON cases go through
 * nodeToJSON and nodeFromJSON, on written output and on hand-made input. IndentXML is shared by
 * the whole process, so the tests change it through the guard Indent, which puts it back to false.
 */
#include "tandri/binary/node_text.hpp"

#include <gtest/gtest.h>

using namespace tandri;

namespace {

// Sets IndentXML until the end of the scope. It resets to false rather than to the earlier value,
// so guards must not be nested, and a guard needs a name, or it would end at once.
struct Indent {
  explicit Indent(bool on) { IndentXML = on; }
  ~Indent() { IndentXML = false; }
};

Node leaf(std::string tag) { return Node{std::move(tag), std::nullopt, {}}; }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(NodeText, AttributesSortedAndRedacted) {
  EXPECT_EQ((Node{"iq", AttrMap{{"type", "get"}, {"id", "1"}}, {}}).toString(), "<iq id=\"1\" type=\"get\"/>");
  // Items sort as "key=..." texts: "a-b=" before "a=" because "-" precedes "=".
  EXPECT_EQ((Node{"x", AttrMap{{"a", "1"}, {"a-b", "2"}}, {}}).toString(), "<x a-b=\"2\" a=\"1\"/>");
  EXPECT_EQ((Node{"x", AttrMap{{"q", "a\"<b"}, {"j", NewJID("1", "g.us")}}, {}}).toString(),
            "<x j=\"1@g.us\" q=\"a\"<b\"/>");
  EXPECT_EQ((Node{"media_conn", AttrMap{{"auth", "secret"}, {"ttl", "5"}}, {}}).toString(),
            "<media_conn auth=\"[redacted]\" ttl=\"5\"/>");
  // The key alone does not hide a value; it takes the tag "media_conn" as well.
  EXPECT_EQ((Node{"other", AttrMap{{"auth", "secret"}}, {}}).toString(), "<other auth=\"secret\"/>");

  Node relay{"relay", std::nullopt, NodeList{Node{"key", std::nullopt, Blob(pv::Bytes{1, 2})}, leaf("token")}};
  // The "token" child has no content, yet shows the placeholder, so the text does not tell whether
  // there was a secret.
  EXPECT_EQ(relay.toString(), "<relay><key>[redacted]</key><token>[redacted]</token></relay>");
  Node notRelay{"x", std::nullopt, NodeList{Node{"key", std::nullopt, Blob(pv::Bytes{1, 2})}}};
  EXPECT_EQ(notRelay.toString(), "<x><key>0102</key></x>");
}

TEST(NodeText, ByteContents) {
  auto render = [](pv::Bytes b) { return Node{"b", std::nullopt, Blob(std::move(b))}.toString(); };
  EXPECT_EQ(render(pv::toBytes("hello")), "<b>hello</b>");
  EXPECT_EQ(render(pv::toBytes("h\u00e9 \u20ac")), "<b>h\u00e9 \u20ac</b>");
  // One control character sends the whole content to hex, not just that character.
  EXPECT_EQ(render(pv::toBytes("a\nb")), "<b>610a62</b>");
  EXPECT_EQ(render(pv::toBytes("a\tb")), "<b>610962</b>");
  // 128 bytes is the default limit and still shown in full; one more gives the size instead.
  EXPECT_EQ(render(pv::Bytes(128, 0x01)), "<b>" + repeat("01", 128) + "</b>");
  EXPECT_EQ(render(pv::Bytes(129, 0x01)), "<b><!-- 129 bytes --></b>");
  EXPECT_EQ(render(pv::Bytes{}), "<b></b>");
  Indent on(true);
  EXPECT_EQ(render(pv::Bytes{}), "<b/>");
  // 50 bytes: a line of 80 hex digits and one of 20.
  EXPECT_EQ(render(pv::Bytes(50, 0xAB)), "<b>\n  " + repeat("ab", 40) + "\n  " + repeat("ab", 10) + "\n</b>");
}

TEST(NodeText, LinesAndIndentation) {
  Node three{"p", std::nullopt, NodeList{leaf("a"), leaf("b"), leaf("c")}};
  Node one{"p", std::nullopt, NodeList{leaf("a")}};
  Node text{"t", std::nullopt, std::string("x\ny")};
  EXPECT_EQ(three.toString(), "<p><a/><b/><c/></p>");
  EXPECT_EQ(one.toString(), "<p><a/></p>");
  EXPECT_EQ(text.toString(), "<t>x\\ny</t>");
  Indent on(true);
  EXPECT_EQ(three.toString(), "<p>\n  <a/>\n  <b/>\n  <c/>\n</p>");
  EXPECT_EQ(one.toString(), "<p><a/></p>");
  EXPECT_EQ(text.toString(), "<t>\n  x\n  y\n</t>");
  // r has one child, but that child renders as five lines, so they are indented again and the
  // inner nodes end up four spaces in.
  Node nested{"r", std::nullopt, NodeList{three}};
  EXPECT_EQ(nested.toString(), "<r>\n  <p>\n    <a/>\n    <b/>\n    <c/>\n  </p>\n</r>");
}

TEST(NodeJSON, WriteAndReadBack) {
  Node n{"iq",
         AttrMap{{"id", "1"}, {"to", NewJID("1", "g.us")}, {"n", int64_t{5}}},
         NodeList{Node{"b", std::nullopt, Blob(pv::toBytes("hi"))}, Node{"e", AttrMap{}, {}}}};
  std::string json = nodeToJSON(n);
  EXPECT_EQ(json,
            R"({"Tag":"iq","Attrs":{"id":"1","n":5,"to":"1@g.us"},"Content":[)"
            R"({"Tag":"b","Attrs":null,"Content":"aGk="},{"Tag":"e","Attrs":{},"Content":null}]})");
  auto back = nodeFromJSON(json).value();
  // The types survive as well: "to" is on a group server and becomes a JID again, and 5 returns as
  // int64.
  EXPECT_EQ(back, n);
}

TEST(NodeJSON, ReadingRules) {
  auto n = nodeFromJSON(R"({"tag":"x","ATTRS":{"t":5.9,"neg":-2.5,"from":"status@broadcast","x":"hello",
                             "lid":"1@lid","srv":"broadcast","bad":"1.2.3@g.us","b":true},"other":1})")
               .value();
  // Field names match here despite their letter case, and the unknown "other" is passed over.
  EXPECT_EQ(n.Tag, "x");
  const AttrMap& a = *n.Attrs;
  // Fractions are cut toward zero: 5.9 gives 5 and -2.5 gives -2.
  EXPECT_EQ(std::get<int64_t>(*a.find("t")), 5);
  EXPECT_EQ(std::get<int64_t>(*a.find("neg")), -2);
  EXPECT_EQ(std::get<JID>(*a.find("from")), StatusBroadcastJID);
  EXPECT_EQ(std::get<std::string>(*a.find("x")), "hello");
  EXPECT_EQ(std::get<std::string>(*a.find("lid")), "1@lid");
  // A bare server name reads as an address with an empty user.
  EXPECT_EQ(std::get<JID>(*a.find("srv")), NewJID("", "broadcast"));
  // A text that does not parse as an address is kept as it is, without an error.
  EXPECT_EQ(std::get<std::string>(*a.find("bad")), "1.2.3@g.us");
  EXPECT_EQ(std::get<bool>(*a.find("b")), true);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(n.Content));

  for (const char* bad : {R"({"Tag":"x","Content":5})", R"({"Tag":"x","Content":{}})"})
    EXPECT_EQ(nodeFromJSON(bad).error().message(), "node content must be an array of nodes or a base64 string");
  EXPECT_FALSE(nodeFromJSON(R"({"Tag":"x","Content":"!!"})").has_value());
  EXPECT_FALSE(nodeFromJSON(R"({"Tag":"x","Content":[5]})").has_value());
  EXPECT_FALSE(nodeFromJSON("{").has_value());
  // Well-formed JSON, 10000 nodes deep, so the nesting itself is what gets refused.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += R"({"Tag":"x","Content":[)";
  deep += R"({"Tag":"x"})";
  for (int i = 0; i < 10000; ++i) deep += "]}";
  EXPECT_FALSE(nodeFromJSON(deep).has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(nodeFromJSON(R"({"Tag":"x","Content":null})")->Content));
}
