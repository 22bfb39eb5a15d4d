/*
 * Checks typed attribute reads and child lookup on hand-built nodes. A getter from AttrGetter
 * returns plain values and gathers problems in a list, which the tests inspect through ok(),
 * errors() and error(). Since the list keeps growing over a getter's life, cases that count errors
 * start from a new getter.
 */
#include "tandri/binary/attrs.hpp"

#include <gtest/gtest.h>

using namespace tandri;
using namespace std::chrono;

namespace {

// Except for "from", which holds a JID, the values are texts, so numeric, time and boolean reads
// have to parse them.
Node sample() {
  return Node{"message",
              AttrMap{{"id", "ABC"},
                      {"from", NewJID("123", "g.us")},
                      {"t", "60"},
                      {"ms", "1500"},
                      {"zero", "0"},
                      {"plus", "+42"},
                      {"neg", "-3"},
                      {"bad", "12x"},
                      {"yes", "True"},
                      {"word", "yes"},
                      {"empty", ""}},
              {}};
}

}  // namespace

TEST(AttrUtility, TypedReadsAndTheirErrors) {
  Node n = sample();
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.string("id"), "ABC");
  EXPECT_EQ(ag.OptionalString("empty"), "");
  EXPECT_EQ(ag.OptionalString("missing"), "");
  EXPECT_EQ(ag.jid("from"), NewJID("123", "g.us"));
  EXPECT_EQ(ag.integer("plus"), 42);
  EXPECT_EQ(ag.integer("neg"), -3);
  EXPECT_TRUE(ag.boolean("yes"));
  EXPECT_EQ(ag.UnixTime("t"), TimePoint{} + minutes(1));
  EXPECT_EQ(ag.UnixMilli("ms"), TimePoint{} + milliseconds(1500));
  // A time of "0" equals the default TimePoint, so the flag, not the value, shows that it was
  // read.
  auto [zero, zeroOK] = ag.GetUnixTime("zero", true);
  EXPECT_TRUE(zeroOK);
  EXPECT_EQ(zero, TimePoint{});
  EXPECT_FALSE(ag.OptionalJID("missing").has_value());
  EXPECT_EQ(ag.OptionalJIDOrEmpty("missing"), EmptyJID);
  // Covers the reads above in one go: they share ag, so a problem in one of them would still be
  // listed here.
  EXPECT_TRUE(ag.ok());
  EXPECT_FALSE(ag.error());

  // Being optional excuses an absent key, not a value of the wrong kind. Integer reads ask for a
  // string because they parse text.
  struct {
    std::function<void(AttrUtility&)> read;
    std::string message;
  } problems[] = {
      {[](AttrUtility& a) { a.string("missing"); }, "didn't find required attribute 'missing'"},
      {[](AttrUtility& a) { a.jid("missing"); }, "didn't find required JID attribute 'missing'"},
      {[](AttrUtility& a) { a.OptionalString("from"); }, "expected attribute 'from' to be string, but was JID"},
      {[](AttrUtility& a) { a.jid("id"); }, "expected attribute 'id' to be JID, but was string"},
      {[](AttrUtility& a) { a.integer("from"); }, "expected attribute 'from' to be string, but was JID"},
      {[](AttrUtility& a) { a.integer("bad"); }, "failed to parse int in attribute 'bad': parsing \"12x\": invalid syntax"},
      {[](AttrUtility& a) { a.uint64("neg"); }, "failed to parse uint in attribute 'neg': parsing \"-3\": invalid syntax"},
      {[](AttrUtility& a) { a.boolean("word"); }, "failed to parse bool in attribute 'word': parsing \"yes\": invalid syntax"},
  };
  for (const auto& p : problems) {
    auto a = n.AttrGetter();
    p.read(a);
    ASSERT_EQ(a.errors().size(), 1u) << p.message;
    EXPECT_EQ(a.errors()[0].message(), p.message);
  }
  // Optional reads of absent keys add nothing; nothing ever clears the list.
  auto a = n.AttrGetter();
  a.OptionalInt("missing");
  a.OptionalBool("missing");
  a.OptionalUnixTime("missing");
  EXPECT_TRUE(a.ok());
  a.string("missing");
  a.string("missing");
  a.integer("bad");
  ASSERT_EQ(a.errors().size(), 3u);
  pv::Error all = a.error();
  EXPECT_EQ(all.message(),
            "[didn't find required attribute 'missing' didn't find required attribute 'missing' "
            "failed to parse int in attribute 'bad': parsing \"12x\": invalid syntax]");
  // The combined error still matches its members, here the third one.
  EXPECT_TRUE(pv::is(all, a.errors()[2]));
  EXPECT_EQ(ErrorList({}).message(), "[]");

  // A null map acts like one without entries: optional reads stay silent, required ones add an
  // error.
  AttrUtility none(nullptr);
  EXPECT_EQ(none.OptionalString("x"), "");
  none.string("x");
  EXPECT_EQ(none.errors().size(), 1u);
}

TEST(Node, Navigation) {
  Node a{"a", std::nullopt, NodeList{Node{"c", std::nullopt, {}}}};
  Node root{"root", std::nullopt, NodeList{Node{"b", std::nullopt, {}}, a, Node{"a", std::nullopt, {}}}};
  EXPECT_EQ(root.GetChildrenByTag("a").size(), 2u);
  // Matches keep document order, so the first "a" is the one holding "c".
  EXPECT_EQ(root.GetChildrenByTag("a")[0]->GetChildren().size(), 1u);

  auto [full, ok] = root.GetOptionalChildByTag({"a", "c"});
  EXPECT_TRUE(ok);
  EXPECT_EQ(full->Tag, "c");
  // The second step looks under "a", so the "b" directly under root does not count.
  auto [partial, partialOK] = root.GetOptionalChildByTag({"a", "b"});
  EXPECT_FALSE(partialOK);
  EXPECT_EQ(partial->Tag, "a");  // the deepest node reached
  // With no match at the first step, or no steps at all, the result is root itself.
  EXPECT_EQ(&root.GetChildByTag({"x", "y"}), &root);
  EXPECT_EQ(root.GetOptionalChildByTag({}).first, &root);

  EXPECT_TRUE((Node{"x", std::nullopt, Blob(pv::Bytes{1})}).GetChildren().empty());
  EXPECT_TRUE((Node{"x", std::nullopt, std::string("t")}).GetChildren().empty());
}
