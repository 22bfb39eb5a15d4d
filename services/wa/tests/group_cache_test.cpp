// The service's group cache on a manual clock: one fetch per group at a time, at most one per
// hour, automatic fetches 2 s apart, failures that are and are not remembered, and the patches
// of group-change events.
#include "services/wa/group_cache.hpp"

#include "services/wa/api.hpp"
#include "tandri/errors.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using tandri::JID;

JID jid(std::string_view s) { return tandri::ParseJID(s).value(); }

tandri::GroupParticipant member(JID j, JID pn = {}, JID lid = {}, bool admin = false, bool super = false) {
  tandri::GroupParticipant p;
  p.JID = j;
  p.PhoneNumber = pn;
  p.LID = lid;
  p.IsAdmin = admin;
  p.IsSuperAdmin = super;
  return p;
}

const JID g1 = jid("100@g.us"), g2 = jid("200@g.us");
const JID lidA = jid("111@lid"), pnA = jid("5550001@s.whatsapp.net"), pnB = jid("5550002@s.whatsapp.net");

// A fetch that answers from a table, counts its calls and can be held until released.
struct Server {
  std::mutex mu;
  std::map<std::string, pv::Result<GroupRef>> answers;
  std::atomic<int> calls{0};
  tandri::Signal release;
  bool hold = false;
  std::vector<std::vector<tandri::store::LIDMapping>> learned;

  void group(const JID& g, std::string subject, std::vector<tandri::GroupParticipant> members) {
    auto info = std::make_shared<tandri::GroupInfo>();
    info->JID = g;
    info->Name = std::move(subject);
    info->Participants = std::move(members);
    std::lock_guard l(mu);
    answers[g.toString()] = GroupRef(info);
  }
  void failure(const JID& g, pv::Error e) {
    std::lock_guard l(mu);
    answers[g.toString()] = pv::fail(std::move(e));
  }
  pv::Result<GroupRef> fetch(const tandri::Context& ctx, const JID& g) {
    calls++;
    if (hold) {
      tandri::Select sel;
      int r = sel.signal(release);
      sel.done(ctx);
      if (sel.wait() != r) return pv::fail(ctx.err());
    }
    std::lock_guard l(mu);
    auto it = answers.find(g.toString());
    if (it == answers.end()) return pv::fail(tandri::ErrGroupNotFound);
    return it->second;
  }
};

class GroupCacheTest : public ::testing::Test {
 protected:
  tandri::ManualClock clock{tandri::TimePoint(1700000000s)};
  std::shared_ptr<Server> server = std::make_shared<Server>();
  groupCache cache{clock, [s = server](const tandri::Context& c, const JID& g) { return s->fetch(c, g); },
                   [s = server](const tandri::Context&, const std::vector<tandri::store::LIDMapping>& m) {
                     std::lock_guard l(s->mu);
                     s->learned.push_back(m);
                   }};
  const tandri::Context bg = tandri::Context::background();
};

TEST_F(GroupCacheTest, ConcurrentGetsShareOneFetch) {
  server->group(g1, "One", {member(lidA, pnA, lidA)});
  server->hold = true;
  pv::Result<GroupRef> first = pv::fail("unset"), second = pv::fail("unset");
  std::thread a([&] { first = cache.get(bg, g1, true, false); });
  while (server->calls.load() == 0) std::this_thread::yield();
  auto [waiterCtx, cancel] = bg.withCancel();
  std::thread b([&] { second = cache.get(bg, g1, true, false); });
  // A third caller whose context ends while it waits gets its own context's error.
  std::thread c([&, ctx = waiterCtx] {
    auto r = cache.get(ctx, g1, true, false);
    EXPECT_FALSE(r);
    EXPECT_TRUE(pv::is(r.error(), tandri::ErrCanceled));
  });
  cancel();
  c.join();
  server->release.fire();
  a.join();
  b.join();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Name, "One");
  EXPECT_EQ(server->calls.load(), 1);
  ASSERT_EQ(server->learned.size(), 1u);
  EXPECT_EQ(server->learned[0][0].LID, lidA);
}

TEST_F(GroupCacheTest, FetchRules) {
  // Memory only: nothing, and no fetch.
  auto none = cache.get(bg, g1, false, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(server->calls.load(), 0);

  // The readiness check's refusal is not remembered.
  server->failure(g1, errNotConnected);
  EXPECT_FALSE(cache.get(bg, g1, true, false));
  EXPECT_FALSE(cache.get(bg, g1, true, false));
  EXPECT_EQ(server->calls.load(), 2);

  // Neither is a failure of a fetch whose caller's deadline passed.
  server->group(g1, "One", {});
  server->hold = true;
  auto [short_, cancel] = bg.withTimeout(20ms);
  auto late = cache.get(short_, g1, true, false);
  ASSERT_FALSE(late);
  EXPECT_TRUE(pv::is(late.error(), tandri::ErrDeadlineExceeded));
  server->hold = false;
  auto got = cache.get(bg, g1, true, false);
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
  EXPECT_EQ(server->calls.load(), 4);

  // A group-not-found answer is remembered for an hour.
  for (int i = 0; i < 3; i++) {
    auto r = cache.get(bg, g2, true, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(pv::is(r.error(), tandri::ErrGroupNotFound));
  }
  EXPECT_EQ(server->calls.load(), 5);
  clock.advance(59min);
  EXPECT_FALSE(cache.get(bg, g2, true, false));
  EXPECT_EQ(server->calls.load(), 5);
  server->group(g2, "Two", {});
  clock.advance(2min);
  auto two = cache.get(bg, g2, true, false);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(server->calls.load(), 6);
}

TEST_F(GroupCacheTest, AutomaticFetchesAreSpaced) {
  server->group(g1, "One", {});
  server->group(g2, "Two", {});
  ASSERT_TRUE(cache.get(bg, g1, true, true).value());
  clock.advance(1s);
  auto early = cache.get(bg, g2, true, true);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, nullptr);
  EXPECT_EQ(server->calls.load(), 1);
  // A fetch that is not automatic is not held back.
  ASSERT_TRUE(cache.get(bg, g2, true, false).value());
  EXPECT_EQ(server->calls.load(), 2);
}

TEST_F(GroupCacheTest, ChangesPatchTheCachedGroup) {
  const JID lidB = jid("222@lid"), pnC = jid("5550003@s.whatsapp.net");
  server->group(g1, "Club", {member(pnA, pnA, lidA, true, true), member(lidB, {}, lidB), member(pnC, pnC)});
  GroupRef before = cache.get(bg, g1, true, false).value();
  selfIDs self{jid("4915100000000@s.whatsapp.net"), jid("999@lid")};

  tandri::events::GroupInfo change;
  change.JID = g1;
  change.Leave = {pnC};
  change.Promote = {lidB};
  change.Demote = {lidA};  // matched through the member's LID
  change.Join = {jid("5550004:3@s.whatsapp.net"), pnA};
  change.Announce = std::make_shared<tandri::GroupAnnounce>(tandri::GroupAnnounce{true, "v9"});
  auto rename = std::make_shared<tandri::GroupName>();
  rename->Name = "Renamed";
  change.Name = rename;
  cache.apply(change, self);
  cache.markStale(g1);

  clock.advance(10min);
  GroupRef after = cache.get(bg, g1, true, false).value();
  EXPECT_EQ(server->calls.load(), 1);
  ASSERT_EQ(after->Participants.size(), 3u);
  EXPECT_EQ(after->Participants[0].JID, pnA);
  EXPECT_FALSE(after->Participants[0].IsAdmin || after->Participants[0].IsSuperAdmin);
  EXPECT_TRUE(after->Participants[1].IsAdmin);
  EXPECT_EQ(after->Participants[2].JID, jid("5550004@s.whatsapp.net"));
  EXPECT_TRUE(after->IsAnnounce);
  EXPECT_EQ(after->AnnounceVersionID, "v9");
  EXPECT_EQ(after->Name, "Club");  // renames are not applied
  EXPECT_EQ(before->Participants.size(), 3u);
  EXPECT_EQ(before->Participants[2].JID, pnC);  // what a caller held is unchanged

  // Stale and an hour old: fetched again.
  clock.advance(51min);
  (void)cache.get(bg, g1, true, false);
  EXPECT_EQ(server->calls.load(), 2);

  // The own account joining drops the group; a joined-group record comes back fresh.
  tandri::events::GroupInfo joined;
  joined.JID = g1;
  joined.Join = {jid("999:4@lid")};
  cache.apply(joined, self);
  EXPECT_EQ(cache.get(bg, g1, false, false).value(), nullptr);
  auto fresh = std::make_shared<tandri::GroupInfo>();
  fresh->JID = jid("100:1@g.us");
  fresh->Participants = {member(lidA, pnA, lidA), member(lidB, {}, lidB)};
  cache.remember(bg, fresh);
  auto mem = cache.get(bg, g1, false, false).value();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->Participants.size(), 2u);
  ASSERT_FALSE(server->learned.empty());
  EXPECT_EQ(server->learned.back().size(), 1u);  // only members with both addresses
}

TEST(SelfIDs, IsTheOwnAccount) {
  selfIDs s{jid("4915100000000@s.whatsapp.net"), jid("999@lid")};
  EXPECT_TRUE(s.is(jid("4915100000000:7@s.whatsapp.net")));
  EXPECT_TRUE(s.is(jid("999@lid")));
  EXPECT_FALSE(s.is(jid("999@s.whatsapp.net")));
  EXPECT_FALSE(s.is(jid("4915100000000@lid")));
  EXPECT_FALSE((selfIDs{}).is(jid("999@lid")));
}

}  // namespace
}  // namespace pv::wa
