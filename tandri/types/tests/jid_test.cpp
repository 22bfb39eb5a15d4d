/*
 * Pins down how JIDs are parsed, written, stored and compared. Most tests run a table of literal
 * JIDs, whose fields stand in the order user, agent, device, integrator, server, and compare whole
 * values. Two failure rules are kept apart: parseJIDInto leaves its partial result in the target,
 * while UnmarshalText and scan leave the old value. The tests share only the constant PN and can
 * run in any order.
 */
#include "tandri/types/jid.hpp"

#include <gtest/gtest.h>

using namespace tandri;

namespace {

// A std::string rather than the string_view constant, so that the tables can join it to literals
// with +.
const std::string PN(DefaultUserServer);

struct ParseCase {
  std::string text;
  JID want;
  std::string err;  // empty: no error; else the error text's prefix
};

}  // namespace

// Numbers wrap to the field width instead of failing: agent 256 becomes 0 (mod 256), device 65537
// becomes 1 and -1 becomes 65535 (mod 65536). Text without "@" is a server alone, and anything
// after a second "@" is dropped. With a surplus colon the user is cut only if a dot was split off
// first: "12.1:2:3" leaves "12", but "12:3:4" stays whole.
TEST(JID, ParseTableWithPartialResults) {
  const ParseCase cases[] = {
      {"", JID{}, ""},
      {"broadcast", JID{"", 0, 0, 0, "broadcast"}, ""},
      {"123@", JID{"123", 0, 0, 0, ""}, ""},
      {"123@" + PN + "@junk", JID{"123", 0, 0, 0, PN}, ""},
      {"123.1:5@lid", JID{"123", 1, 5, 0, "lid"}, ""},
      {"123.2@" + PN, JID{"123", 2, 0, 0, PN}, ""},
      {"123:7@" + PN, JID{"123", 0, 7, 0, PN}, ""},
      {"123.256:65537@" + PN, JID{"123", 0, 1, 0, PN}, ""},
      {"123:-1@" + PN, JID{"123", 0, 65535, 0, PN}, ""},
      {"123:+4@" + PN, JID{"123", 0, 4, 0, PN}, ""},
      // Failures keep what was parsed so far.
      {"1.2.3@x", JID{"1.2.3", 0, 0, 0, "x"}, "unexpected number of dots in JID"},
      {"12.1:2:3@x", JID{"12", 0, 0, 0, "x"}, "unexpected number of colons in JID"},
      {"12.ab:3@x", JID{"12", 0, 0, 0, "x"}, "failed to parse device from JID: "},
      {"12.@x", JID{"12", 0, 0, 0, "x"}, "failed to parse device from JID: "},
      {"12.3:zz@x", JID{"12", 3, 0, 0, "x"}, "failed to parse device from JID: "},
      {"12:3:4@x", JID{"12:3:4", 0, 0, 0, "x"}, "unexpected number of colons in JID"},
      {"12:q@x", JID{"12", 0, 0, 0, "x"}, "failed to parse device from JID: "},
      {"12: 3@x", JID{"12", 0, 0, 0, "x"}, "failed to parse device from JID: "},
      {"12:99999999999999999999@x", JID{"12", 0, 0, 0, "x"}, "failed to parse device from JID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from stale values proves that parsing overwrites every field, even for empty input
    // and on failure.
    JID got{"stale", 9, 9, 9, "stale"};
    auto st = parseJIDInto(c.text, got);
    EXPECT_EQ(got, c.want);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      // ASSERT stops the test here, because reading the error of a successful status on the next
      // line would not be valid.
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    }
  }
}

// toString() leaves out zero parts, but a nonzero agent brings the device along even when it is 0,
// as in "123.2:0". An empty server gives an empty string. adString() writes agent and device in
// every case.
TEST(JID, TextForms) {
  struct {
    JID jid;
    std::string text, ad;
  } cases[] = {
      {JID{"123", 5, 3, 0, ""}, "", "123.5:3@"},
      {JID{"123", 2, 0, 0, PN}, "123.2:0@" + PN, "123.2:0@" + PN},
      {JID{"123", 0, 4, 0, "lid"}, "123:4@lid", "123.0:4@lid"},
      {JID{"", 0, 0, 0, "g.us"}, "g.us", ".0:0@g.us"},
      {JID{"123", 0, 0, 0, PN}, "123@" + PN, "123.0:0@" + PN},
      {JID{"7", 0, 2, 9, "interop"}, "7:2@interop", "7.0:2@interop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.jid.toString(), c.text);
    EXPECT_EQ(c.jid.adString(), c.ad);
  }
  // Agent 0 written out does not survive a round trip; neither does the integrator.
  EXPECT_EQ(ParseJID("1.0:0@" + PN)->toString(), "1@" + PN);
  // The text form has no place for integrator 9, so parsing it back gives integrator 0 and an
  // unequal JID.
  JID interop{"7", 0, 2, 9, "interop"};
  EXPECT_NE(*ParseJID(interop.toString()), interop);
}

// The steps build on each other: j carries the value of the last successful call, which the next
// failing call must leave alone.
TEST(JID, TextAndSqlCodecsKeepValueOnError) {
  JID j = NewJID("1", PN);
  EXPECT_FALSE(j.UnmarshalText("1.2.3@x").has_value());
  EXPECT_EQ(j, NewJID("1", PN));
  ASSERT_TRUE(j.UnmarshalText("5:2@lid"));
  EXPECT_EQ(j, (JID{"5", 0, 2, 0, "lid"}));

  EXPECT_FALSE(NewJID("1", "").sqlValue().has_value());
  EXPECT_EQ(j.sqlValue(), "5:2@lid");
  // An empty SQL value is accepted and changes nothing; it does not reset the JID.
  EXPECT_TRUE(j.scan(SqlValue{}));
  EXPECT_EQ(j, (JID{"5", 0, 2, 0, "lid"}));
  ASSERT_TRUE(j.scan(SqlValue{pv::toBytes("9@g.us")}));
  EXPECT_EQ(j, NewJID("9", "g.us"));
  auto st = j.scan(SqlValue{int64_t{5}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unsupported type int64 for scanning JID");
  EXPECT_FALSE(j.scan(SqlValue{std::string("1.2.3@x")}).has_value());
  EXPECT_EQ(j, NewJID("9", "g.us"));
}

// The three named domains turn into a server and leave the agent 0. Domain 7 has no server of its
// own, so it is kept as the agent on the default server.
TEST(JID, ConstructionAndProjections) {
  EXPECT_EQ(NewADJID("1", LIDDomain, 3), (JID{"1", 0, 3, 0, "lid"}));
  EXPECT_EQ(NewADJID("1", HostedDomain, 3), (JID{"1", 0, 3, 0, "hosted"}));
  EXPECT_EQ(NewADJID("1", HostedLIDDomain, 3), (JID{"1", 0, 3, 0, "hosted.lid"}));
  EXPECT_EQ(NewADJID("1", 7, 3), (JID{"1", 7, 3, 0, PN}));
  EXPECT_EQ(NewADJID("1", WhatsAppDomain, 0), NewJID("1", PN));

  // Only agent and device are cleared; integrator 6 survives.
  EXPECT_EQ((JID{"1", 4, 5, 6, "interop"}).ToNonAD(), (JID{"1", 0, 0, 6, "interop"}));
  EXPECT_TRUE(NewJID("123", "").isEmpty());
  EXPECT_TRUE(EmptyJID.IsZero());
  EXPECT_FALSE(ServerJID.isEmpty());

  EXPECT_EQ(NewJID("12345", PN).UserInt(), 12345u);
  EXPECT_EQ(NewJID("12a", PN).UserInt(), 0u);
  EXPECT_EQ(NewJID("+5", PN).UserInt(), 0u);
  // Overflow saturates at the largest 64-bit value, whereas a letter or a sign gives 0.
  EXPECT_EQ(NewJID("99999999999999999999", PN).UserInt(), UINT64_MAX);
}

// The user gets a "_" suffix from the server (1 for lid, 128 for hosted, 129 for hosted.lid) or,
// for a server such as msgr, from the agent. The default server adds none, even with agent 7. The
// device always follows the colon, including 0.
TEST(JID, SignalAddresses) {
  struct {
    JID jid;
    std::string user, address;
  } cases[] = {
      {JID{"12345", 0, 3, 0, "lid"}, "12345_1", "12345_1:3"},
      {JID{"12345", 0, 0, 0, PN}, "12345", "12345:0"},
      {JID{"12345", 7, 0, 0, PN}, "12345", "12345:0"},
      {JID{"12345", 7, 1, 0, "msgr"}, "12345_7", "12345_7:1"},
      {JID{"12345", 0, 2, 0, "hosted.lid"}, "12345_129", "12345_129:2"},
      {JID{"12345", 0, 2, 0, "hosted"}, "12345_128", "12345_128:2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.jid.SignalAddressUser(), c.user);
    EXPECT_EQ(c.jid.signalAddress().toString(), c.address);
  }
}

// On the bot server the user text does not matter. On the default server the number must fit a bot
// pattern in full, so one digit short fails, and so does a nonzero device.
TEST(JID, BotsAndTheBotMap) {
  struct {
    JID jid;
    bool bot;
  } cases[] = {
      {NewJID("anything", "bot"), true},
      {NewJID("13135550002", PN), true},
      {NewJID("13165550099", PN), true},
      {JID{"13135550002", 9, 0, 9, PN}, true},  // agent and integrator play no part
      {JID{"13135550002", 0, 1, 0, PN}, false},
      {NewJID("1313555000", PN), false},
      {NewJID("13165551099", PN), false},
      {NewJID("13135550002", "lid"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.jid.IsBot(), c.bot) << c.jid.toString();

  const auto& map = BotJIDMap();
  auto it = map.find(NewJID("491811473512352", BotServer));
  // Must be an ASSERT, since the next line dereferences the iterator.
  ASSERT_NE(it, map.end());
  EXPECT_EQ(it->second, NewJID("13165550064", PN));
  EXPECT_EQ(map.at(NewJID("867051314767696", BotServer)), NewJID("13135550002", PN));
  EXPECT_EQ(map.count(JID{"867051314767696", 0, 1, 0, "bot"}), 0u);  // exact equality only
  // Ties the map to IsBot(): a number added to the map must also be one that IsBot() recognises.
  for (const auto& [k, v] : map) EXPECT_TRUE(v.IsBot());
}
