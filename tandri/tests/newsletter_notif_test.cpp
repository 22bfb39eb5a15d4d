// Channel notifications: live updates of posts and the "mex" JSON updates.
#include "tandri/tests/notif_fixture.hpp"

#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace tandri::notiftest {
namespace {

using ChannelNotifications = NotifClient;

// Gives each post the same server_id, type and time, so posts differ only in their id and
// children. The children are taken by value and moved into the node, which leaves the tables free
// to build them in place.
Node post(const char* id, NodeList kids) {
  return node("message", {{"server_id", "77"}, {"id", id}, {"type", "text"}, {"t", "1700000000"}}, std::move(kids));
}

TEST_F(ChannelNotifications, LiveUpdateShapes) {
  WAWebProtobufsE2E::Message content;
  content.set_conversation("hello channel");
  const std::string encoded = content.SerializeAsString();
  struct Case {
    const char* name;
    NodeList kids;  // of the notification
    size_t posts;
  };
  // The rows fix where posts are looked for. In the second an unrelated "other" stands between two
  // posts, and the expected 2 shows that it is passed over and does not end the search. In the
  // third the post hangs straight under live_updates with no messages element, and is still found.
  const Case cases[] = {
      {"live_updates/messages", {node("live_updates", {}, NodeList{node("messages", {}, NodeList{post("a", {}), post("b", {})})})}, 2},
      {"posts directly inside the notification", {post("a", {}), node("other"), post("b", {})}, 2},
      {"live_updates without messages", {node("live_updates", {}, NodeList{post("a", {})})}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    cli->handleNewsletterNotification(bg, node("notification", {{"from", "120363@newsletter"}, {"t", "1700000005"}}, c.kids));
    // A zero timeout makes this a check that the handler has dispatched the event by the time it
    // returns.
    auto e = events.wait<events::NewsletterLiveUpdate>(1, 0ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->JID, jid("120363@newsletter"));
    // The expected time is the notification's own "t", five seconds later than the one each post
    // carries, so taking a post's time by mistake would show here.
    EXPECT_EQ(e->Time, TimePoint{} + 1700000005s);
    EXPECT_EQ(e->Messages.size(), c.posts);
  }

  events.clear();
  // Two posts that differ in whether their content can be read. The bytes ff ff ff all have the
  // varint continuation bit set, so the protobuf parser runs out of input inside the first field
  // tag and fails.
  cli->handleNewsletterNotification(
      bg, node("notification", {{"from", "120363@newsletter"}},
               NodeList{post("good", {node("plaintext", {}, blob(encoded)), node("views_count", {{"count", "10"}}),
                                      node("forwards_count", {{"count", "2"}}),
                                      node("reactions", {}, NodeList{node("r", {{"code", "👍"}, {"count", "1"}}), node("r", {{"code", "👍"}, {"count", "4"}})})}),
                        post("bad", {node("plaintext", {}, blob("\xff\xff\xff")), node("reactions")})}));
  auto e = events.wait<events::NewsletterLiveUpdate>(1, 0ms);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Messages.size(), 2u);
  const auto& good = *e->Messages[0];
  ASSERT_TRUE(good.Message);
  EXPECT_EQ(good.Message->conversation(), "hello channel");
  EXPECT_EQ(good.ViewsCount, 10);
  EXPECT_EQ(good.ForwardsCount, 2);
  ASSERT_TRUE(good.ReactionCounts);
  EXPECT_EQ(good.ReactionCounts->at("👍"), 4) << "a repeated code keeps the later count";
  const auto& bad = *e->Messages[1];
  EXPECT_FALSE(bad.Message) << "undecodable content is left out, the post kept";
  // An empty reactions element must give a map that is present but empty, which is not the same as
  // having no map.
  ASSERT_TRUE(bad.ReactionCounts);
  EXPECT_TRUE(bad.ReactionCounts->empty());
  EXPECT_EQ(log->count("Failed to unmarshal newsletter message"), 1u);
}

// The JSON travels as the node's byte content. The "nodes" update below is built by hand because
// its content is a list of nodes instead.
Node update(const char* op, std::string json) { return node("update", {{"op_name", op}}, blob(json)); }

// All updates go in one notification, so the events also show that an unusable update does not
// stop those after it. Of the nine "update" children five give an event, in the order of the
// children: join, leave, both, mile and lock.
TEST_F(ChannelNotifications, MexUpdates) {
  const std::string join = R"({"data":{"xwa2_notify_newsletter_on_join":{"id":"1@newsletter","state":{"type":"ACTIVE"}}}})";
  const std::string leave = R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":"2@newsletter","role":"SUBSCRIBER"}}})";
  // Leave is written first in the text, so join cannot win merely by its position.
  const std::string both = R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":"2@newsletter"},)"
                           R"("xwa2_notify_newsletter_on_join":{"id":"1@newsletter"}}})";
  // The brackets balance, so this is well-formed JSON and only its nesting, 200 arrays deep, gives
  // the parser a reason to refuse it.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  cli->handleMexNotification(
      bg, node("notification", {{"t", "1700000009"}},
               NodeList{update("join_op", join), node("other"), update("leave_op", leave), update("both", both),
                        update("bad", "{not json"), update("deep", R"({"data":)" + deep + "}"),
                        update("none", R"({"data":{"something_else":{}}})"),
                        update("mile", R"({"data":{"xwa2_notify_newsletter_milestone":{"newsletter_id":"3@newsletter","message_server_id":"42","type":"views","value":1000,"reaction_code":""}}})"),
                        update("lock", R"({"data":{"xwa2_notify_account_reachout_timelock":{"enforcement_type":"X","is_active":true,"time_enforcement_ends":"1700001000"}}})"),
                        node("update", {{"op_name", "nodes"}}, NodeList{node("x")})}));
  auto all = events.snapshot();
  ASSERT_EQ(all.size(), 5u) << log->dump();
  const auto& j = static_cast<const events::NewsletterJoin&>(*all[0]);
  ASSERT_EQ(j.kind(), events::Kind::NewsletterJoin);
  EXPECT_EQ(j.ID, jid("1@newsletter"));
  EXPECT_EQ(j.Mex.OpName, "join_op");
  // The updates have no time of their own; the notification's "t" is the one reported.
  EXPECT_EQ(j.Mex.Timestamp, TimePoint{} + 1700000009s);
  ASSERT_EQ(all[1]->kind(), events::Kind::NewsletterLeave);
  EXPECT_EQ(static_cast<const events::NewsletterLeave&>(*all[1]).Mex.OpName, "leave_op");
  ASSERT_EQ(all[2]->kind(), events::Kind::NewsletterJoin) << "join wins over leave";
  ASSERT_EQ(all[3]->kind(), events::Kind::NewsletterMilestone);
  // The JSON holds this id as the text "42", and it must come out as a number. The lock's end time
  // below is converted from text in the same way.
  EXPECT_EQ(static_cast<const events::NewsletterMilestone&>(*all[3]).MessageServerID, 42);
  ASSERT_EQ(all[4]->kind(), events::Kind::NotifyAccountReachoutTimelock);
  const auto& lock = static_cast<const events::NotifyAccountReachoutTimelock&>(*all[4]);
  EXPECT_TRUE(lock.IsActive);
  EXPECT_EQ(lock.TimeEnforcementEnds, TimePoint{} + 1700001000s);
  EXPECT_EQ(log->count("Failed to unmarshal JSON in mex event"), 2u) << "the bad and the too deep update";
}

}  // namespace
}  // namespace tandri::notiftest
