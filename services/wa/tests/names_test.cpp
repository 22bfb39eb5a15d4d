// Other-form addresses, names and own-account flags filled into message records.
#include "services/wa/names.hpp"
#include "services/wa/tests/received.hpp"
#include "tandri/util/select.hpp"

#include <gtest/gtest.h>

namespace pv::wa {
namespace {

using test::jid;

const std::string G = "120363000000000001@g.us";
const auto bg = tandri::Context::background();

// A directory and one group with known contents. `names` is built from the other two members, so
// they must stay declared before it. Tests may change the directory afterwards, as the failing
// lookups below do.
struct Tables {
  test::FakeDirectory dir;
  test::FakeGroups groups;
  Names names{dir, &groups};
  Tables() {
    // This pair links Ann's number and LID in both directions, while her contact is stored under
    // the number alone.
    dir.pair("4915111@s.whatsapp.net", "77@lid");
    dir.pair("4915100000001@s.whatsapp.net", "55@lid");  // a second LID of the own number
    dir.contacts["4915111@s.whatsapp.net"] = {true, "Ann", "Ann Lee", "ann", "", ""};
    dir.contacts["4915222@s.whatsapp.net"] = {true, "", "", "bob", "Bob's Bikes", ""};
    dir.contacts["4915333@s.whatsapp.net"] = {true, "", "", "", "", ""};
    auto info = std::make_shared<tandri::GroupInfo>();
    info->JID = jid(G);
    // The three participants cover a bare number, a LID with its number, and a LID with only a
    // display name. 66@lid is not paired in the directory, so its number can be learned only from
    // this list.
    info->Participants = {test::member("4915999@s.whatsapp.net", "", ""),
                          test::member("66@lid", "4915222@s.whatsapp.net", "66@lid", "Shown B"),
                          test::member("44@lid", "", "44@lid", "Only Display")};
    groups.groups[G] = info;
  }
};

// Each address is asked for its other form and its name separately. The device part is ignored:
// "77:4@lid" gives the same number as "77@lid" would.
TEST(Names, AltAndName) {
  Tables t;
  struct {
    const char* address;
    std::string alt, name;
  } cases[] = {
      {"77:4@lid", "4915111@s.whatsapp.net", ""},  // no contact under the LID
      {"4915111:4@s.whatsapp.net", "77@lid", "Ann Lee"},  // full name before first and push names
      {"4915222@s.whatsapp.net", "", "Bob's Bikes"},       // business name before the push name
      {"4915333@s.whatsapp.net", "", ""},                  // a contact without names
      {"120363000000000001@g.us", "", ""},
      {"status@broadcast", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.names.alt(bg, jid(c.address)), c.alt) << c.address;
    EXPECT_EQ(t.names.name(bg, jid(c.address)), c.name) << c.address;
  }
  // Text that does not parse as an address gives an empty result, not an error.
  EXPECT_EQ(t.names.altString(bg, "not a jid@@"), "");
  // Both addresses have an answer in the tables, so the empty results below come from the failing
  // lookup alone.
  t.dir.failLookups = true;
  EXPECT_EQ(t.names.alt(bg, jid("77@lid")), "");
  EXPECT_EQ(t.names.name(bg, jid("4915111@s.whatsapp.net")), "");
}

// fillAlts on records as convert leaves them: which alts, names and flags each gets, and which
// group lookups it made (live: the server may be asked).
TEST(Names, FillAlts) {
  // Builds a record with addresses only. Alts, names and the `me` flags start out empty, so
  // whatever appears in the JSON beyond the addresses was filled in by the call under test.
  auto msg = [](const std::string& chat, const std::string& sender, std::vector<std::string> mentions,
                const std::string& quoteSender = "") {
    Msg m;
    m.Chat = chat;
    m.Sender = sender;
    m.IsGroup = chat == G;
    for (auto& j : mentions) m.Mentions.push_back(Mention{j, "", "", false});
    if (!quoteSender.empty()) m.Quote = Quote{"Q", quoteSender, "", "", false, "", "", ""};
    return m;
  };
  // The expected JSON is the whole record, so a field filled by mistake fails as well as a missing
  // one; empty alts and names are left out of it. In the group case 66@lid becomes "Bob's Bikes",
  // not "Shown B": its number leads to a contact, whose name wins over the participant's display
  // name. 33@lid is no participant and stays bare, yet still costs a lookup.
  struct {
    const char* name;
    Msg m;
    bool live;
    std::string json;
    std::vector<std::string> lookups;
  } cases[] = {
      {"one-to-one from a LID with a stored phone number", msg("77@lid", "77@lid", {}), true,
       R"({"id":"","chat":"77@lid","chatAlt":"4915111@s.whatsapp.net","sender":"77@lid",)"
       R"("senderAlt":"4915111@s.whatsapp.net","fromMe":false,"isGroup":false,"ts":0,"kind":""})",
       {}},
      {"mentions of the own LID (no alt) and of a LID whose alt is the own number",
       msg("4915111@s.whatsapp.net", "4915111@s.whatsapp.net", {"123456789@lid", "55@lid", "4915111@s.whatsapp.net"}),
       true,
       R"({"id":"","chat":"4915111@s.whatsapp.net","chatAlt":"77@lid","sender":"4915111@s.whatsapp.net",)"
       R"("senderAlt":"77@lid","fromMe":false,"isGroup":false,"ts":0,"kind":"","mentions":[{"jid":"123456789@lid","me":true},)"
       R"({"jid":"55@lid","alt":"4915100000001@s.whatsapp.net","me":true},{"jid":"4915111@s.whatsapp.net","alt":"77@lid",)"
       R"("name":"Ann Lee"}]})",
       {}},
      {"group mentions known only by LID: from the participant list", msg(G, "4915999@s.whatsapp.net", {"66@lid", "44@lid", "33@lid"}), true,
       R"({"id":"","chat":")" + G + R"(","sender":"4915999@s.whatsapp.net","fromMe":false,"isGroup":true,"ts":0,)"
       R"("kind":"","mentions":[{"jid":"66@lid","alt":"4915222@s.whatsapp.net","name":"Bob's Bikes"},)"
       R"({"jid":"44@lid","name":"Only Display"},{"jid":"33@lid"}]})",
       {"get " + G + " fetch auto", "get " + G + " fetch auto", "get " + G + " fetch auto"}},
      {"history: the quote's sender from the cache only", msg(G, "4915999@s.whatsapp.net", {}, "66@lid"), false,
       R"({"id":"","chat":")" + G + R"(","sender":"4915999@s.whatsapp.net","fromMe":false,"isGroup":true,"ts":0,)"
       R"("kind":"","quote":{"id":"Q","sender":"66@lid","alt":"4915222@s.whatsapp.net","name":"Bob's Bikes"}})",
       {"get " + G + " auto"}},
  };
  for (auto& c : cases) {
    // New tables for every case keep the recorded group calls from adding up across cases.
    Tables t;
    t.names.fillAlts(bg, c.m, c.live);
    EXPECT_EQ(encode(c.m), c.json) << c.name;
    // Live records show "fetch" in the call and history records do not. One lookup is made per
    // unresolved mention, and none for the group's sender, who is known by number.
    EXPECT_EQ(t.groups.calls, c.lookups) << c.name;
  }
}

// An own reaction loses its sender and is marked fromMe, whether it arrived with the own LID and a
// device part or already flagged. The other person's keeps the sender and gains alt and name.
TEST(Names, HistoryReactions) {
  Tables t;
  Msg m;
  m.Chat = G;
  m.IsGroup = true;
  m.Reactions = {Reaction{"123456789:3@lid", "", "", false, "a", 1},  // own, by LID
                 Reaction{"66@lid", "", "", false, "b", 2},           // matched in the group
                 Reaction{"", "", "", true, "c", 3}};
  t.names.fillReactions(bg, m);
  // The comparison runs from the reactions key to the end of the record, which leaves the fields
  // before it out of this test.
  EXPECT_EQ(encode(m).substr(encode(m).find("\"reactions\"")),
            R"("reactions":[{"fromMe":true,"emoji":"a","ts":1},{"sender":"66@lid","alt":"4915222@s.whatsapp.net",)"
            R"("name":"Bob's Bikes","emoji":"b","ts":2},{"fromMe":true,"emoji":"c","ts":3}]})");
  // Three reactions make one lookup, because the two own ones need no participant list.
  EXPECT_EQ(t.groups.calls, std::vector<std::string>{"get " + G + " auto"});
}

// A group that does not answer costs at most the wait, then the name stays empty.
TEST(Names, GroupLookupIsBounded) {
  // This group source blocks until the context it was given ends, then returns that context's
  // error.
  class Silent final : public GroupLookup {
   public:
    pv::Result<std::shared_ptr<const tandri::GroupInfo>> get(const tandri::Context& ctx, const tandri::JID&, bool,
                                                             bool) override {
      tandri::Select sel;
      sel.done(ctx);
      sel.wait();
      return pv::fail(ctx.err());
    }
    bool wouldWait(const tandri::JID&, bool) override { return true; }
    void remember(const tandri::Context&, std::shared_ptr<const tandri::GroupInfo>) override {}
    void markStale(const tandri::JID&) override {}
    void apply(const tandri::events::GroupInfo&, const selfIDs&) override {}
  } silent;
  test::FakeDirectory dir;
  // The 20 ms limit runs on the real clock, so it passes without the test advancing anything.
  Names names(dir, &silent, tandri::Clock::real(), std::chrono::milliseconds(20));
  // The background context never ends by itself. The call returns only because a bounded context
  // reaches the lookup; without that bound the test would hang here.
  auto p = names.fromGroup(bg, G, "44@lid", {}, true);
  // Joining the two strings checks in one step that both are empty.
  EXPECT_EQ(p.alt + p.name, "");
  EXPECT_FALSE(p.me);
}

}  // namespace
}  // namespace pv::wa
