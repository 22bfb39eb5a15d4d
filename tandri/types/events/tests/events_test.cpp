/*
 * Tests the event records, the unwrapping of raw messages, and the decoders that build records
 * from JSON and from nodes. Inputs are built in place, as protobuf objects, JSON literals or node
 * trees, and go through the public functions; no connection is needed. The helpers text, wrapped
 * and unwrap shorten the message cases, and the Quiet logger captures warnings so that they can be
 * checked. Several cases fix behaviour that is easy to break, such as the peeling order of
 * wrappers and the sharing of inner messages.
 */
#include "tandri/types/events/events.hpp"
#include "tandri/types/events/mex.hpp"
#include "tandri/types/events/node_records.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

#include <gtest/gtest.h>

#include <set>

using namespace tandri;
using namespace tandri::events;
using E2E = WAWebProtobufsE2E::Message;

TEST(Events, KindsAreDistinctAndNamed) {
  // The literal makes a change in the number of kinds deliberate: adding one means updating both
  // 73s. The set drops duplicates, so its size falls short if two kinds share a name.
  EXPECT_EQ(KindCount, 73u);
  std::set<std::string_view> names;
  for (size_t i = 0; i < KindCount; ++i) names.insert(kindName(static_cast<Kind>(i)));
  EXPECT_EQ(names.size(), 73u);

  // as returns the record only when the requested type matches the stored kind, and null
  // otherwise.
  EventPtr e = std::make_shared<const events::GroupInfo>();
  EXPECT_NE(e->as<events::GroupInfo>(), nullptr);
  EXPECT_EQ(e->as<JoinedGroup>(), nullptr);
  EXPECT_EQ(kindName(e->kind()), "GroupInfo");
  auto r = std::make_shared<Receipt>();
  r->Chat = NewJID("1", "g.us");
  EventPtr re = r;
  EXPECT_EQ(re->as<Receipt>()->Chat, NewJID("1", "g.us"));  // the included MessageSource survives the cast
}

TEST(Events, ReasonTexts) {
  EXPECT_EQ(TempBanReason{102}.toString(), "102: too many people blocked you");
  // A code with no text of its own falls back to a generic sentence but still shows its number, as
  // 105 does here.
  EXPECT_EQ(TempBanReason{105}.toString(), "105: you may have violated the terms of service (unknown error)");
  EXPECT_EQ(TempBanBroadcastList.toString(), "106: you sent too many messages to a broadcast list");
  EXPECT_EQ(ConnectFailureBadUserAgent.toString(), "409: client user agent was rejected");
  EXPECT_EQ(ConnectFailureGeneric.toString(), "400: unknown error");
  // A named constant can lack a specific text too; 415 reads the same as an unlisted code such as
  // -1.
  EXPECT_EQ(ConnectFailureNotFound.toString(), "415: unknown error");
  EXPECT_EQ(ConnectFailureReason{-1}.toString(), "-1: unknown error");
  EXPECT_EQ(ConnectFailureCATExpired.NumberString(), "413");
  // Exactly these three codes of the ones tried count as logged out; neighbours such as 402 and
  // 405 must not.
  for (int64_t c : {401, 403, 406}) EXPECT_TRUE(ConnectFailureReason{c}.IsLoggedOut()) << c;
  for (int64_t c : {400, 402, 405, 409, 413, 414, 500, 503}) EXPECT_FALSE(ConnectFailureReason{c}.IsLoggedOut()) << c;

  // With Expire left at its default, the text ends after the reason and has no expiry sentence.
  TemporaryBan ban;
  ban.Code = TempBanSentToTooManyPeople;
  EXPECT_EQ(ban.toString(),
            "You've been temporarily banned: 101: you sent too many messages to people who don't have you in their address "
            "books");
  ban.Code = TempBanSentTooManySameMessage;
  // 86400 s is 24 h, and the zero minutes and seconds are still printed. Below, 90 s becomes
  // 1m30s, without an hours part.
  ban.Expire = std::chrono::seconds(86400);
  EXPECT_EQ(ban.toString(),
            "You've been temporarily banned: 104: you sent the same message to too many people. The ban expires in 24h0m0s");
  ban.Expire = std::chrono::seconds(90);
  EXPECT_TRUE(ban.toString().ends_with("expires in 1m30s"));

  EXPECT_TRUE(isPermanentDisconnect(StreamReplaced{}));
  EXPECT_TRUE(isPermanentDisconnect(CATRefreshError{}));
  EXPECT_FALSE(isPermanentDisconnect(Disconnected{}));
  // ClientOutdated must come with a description, whatever its wording.
  EXPECT_FALSE(PermanentDisconnectDescription(ClientOutdated{}).empty());
}

namespace {

std::shared_ptr<E2E> text(const std::string& t) {
  auto m = std::make_shared<E2E>();
  m->set_conversation(t);
  return m;
}

// Raw message built from the wrapper fields in `path`, outermost first, around a text.
std::shared_ptr<E2E> wrapped(std::vector<WAWebProtobufsE2E::FutureProofMessage* (E2E::*)()> path) {
  auto raw = std::make_shared<E2E>();
  E2E* cur = raw.get();
  // Each mutable call creates the wrapper and its inner message if absent, so cur steps one level
  // deeper per entry and ends at the innermost message, which gets the text.
  for (auto field : path) cur = (cur->*field)()->mutable_message();
  cur->set_conversation("inner");
  return raw;
}

Message unwrap(std::shared_ptr<E2E> raw) {
  Message m;
  m.RawMessage = std::move(raw);
  m.unwrapRaw();
  return m;
}

}  // namespace

// The table lists ephemeral before view-once, and unwrapping goes through it once. Ephemeral
// around view-once therefore peels fully, while the reverse nesting stops after one layer.
TEST(UnwrapRaw, OrderOfTheTableNotTheNesting) {
  auto m = unwrap(wrapped({&E2E::mutable_ephemeralmessage, &E2E::mutable_viewoncemessage}));
  EXPECT_EQ(m.Msg->conversation(), "inner");
  EXPECT_TRUE(m.IsEphemeral && m.IsViewOnce);

  // View-once around ephemeral: ephemeral's step came first, so only view-once is peeled.
  m = unwrap(wrapped({&E2E::mutable_viewoncemessage, &E2E::mutable_ephemeralmessage}));
  EXPECT_TRUE(m.IsViewOnce);
  EXPECT_FALSE(m.IsEphemeral);
  EXPECT_TRUE(m.Msg->has_ephemeralmessage());

  // The later view-once forms also set the flags of the earlier ones: the extension sets three and
  // V2 sets two, so code that tests only IsViewOnce catches all forms.
  m = unwrap(wrapped({&E2E::mutable_viewoncemessagev2extension}));
  EXPECT_TRUE(m.IsViewOnce && m.IsViewOnceV2 && m.IsViewOnceV2Extension);
  m = unwrap(wrapped({&E2E::mutable_viewoncemessagev2}));
  EXPECT_TRUE(m.IsViewOnce && m.IsViewOnceV2);
  EXPECT_FALSE(m.IsViewOnceV2Extension);

  m = unwrap(wrapped({&E2E::mutable_ephemeralmessage, &E2E::mutable_editedmessage}));
  EXPECT_TRUE(m.IsEphemeral && m.IsEdit);
  EXPECT_EQ(m.Msg->conversation(), "inner");

  // A wrapper without an inner message stays in place.
  auto empty = std::make_shared<E2E>();
  empty->mutable_ephemeralmessage();
  m = unwrap(empty);
  EXPECT_EQ(m.Msg, m.RawMessage);
  EXPECT_FALSE(m.IsEphemeral);

  // Without a raw message, unwrapping must return early, leaving Msg null and the flags unset.
  Message none;
  none.unwrapRaw();
  EXPECT_EQ(none.Msg, nullptr);
  EXPECT_FALSE(none.IsEdit || none.IsViewOnce);
  EXPECT_EQ(none.Info.DeviceSentMeta, nullptr);
}

TEST(UnwrapRaw, DeviceSentAndContextInfo) {
  auto raw = std::make_shared<E2E>();
  raw->mutable_devicesentmessage()->set_phash("ph");
  raw->mutable_devicesentmessage()->mutable_message()->set_conversation("hi");
  raw->mutable_messagecontextinfo()->set_messagesecret("secret");
  auto m = unwrap(raw);
  ASSERT_NE(m.Info.DeviceSentMeta, nullptr);
  // The destination was not set, and protobuf returns an empty string for an unset string field.
  EXPECT_EQ(m.Info.DeviceSentMeta->DestinationJID, "");
  EXPECT_EQ(m.Info.DeviceSentMeta->Phash, "ph");
  EXPECT_EQ(m.Msg->conversation(), "hi");
  EXPECT_EQ(m.Msg->messagecontextinfo().messagesecret(), "secret");  // taken from the raw message
  // Comparing addresses proves that Msg points into the raw message; equal text alone would also
  // pass for a copy.
  EXPECT_EQ(&m.Msg.get()->conversation(), &raw->devicesentmessage().message().conversation());  // shared, not copied

  // A device-sent part with no inner message is ignored as a whole: Msg stays the raw message and
  // its destination is not recorded.
  auto noInner = std::make_shared<E2E>();
  noInner->mutable_devicesentmessage()->set_destinationjid("x@g.us");
  m = unwrap(noInner);
  EXPECT_EQ(m.Msg, noInner);
  EXPECT_EQ(m.Info.DeviceSentMeta, nullptr);

  // Context info on the inner message wins; the outer one fills in only when the inner has none.
  auto own = wrapped({&E2E::mutable_ephemeralmessage});
  own->mutable_messagecontextinfo()->set_messagesecret("outer");
  own->mutable_ephemeralmessage()->mutable_message()->mutable_messagecontextinfo()->set_messagesecret("own");
  EXPECT_EQ(UnwrapMessage(own)->messagecontextinfo().messagesecret(), "own");
  EXPECT_EQ(UnwrapMessage(text("t"))->conversation(), "t");
}

TEST(MexEvents, JSONDecoding) {
  // The operation name "op" marks data supplied by the caller, so it can be told from anything in
  // the JSON.
  MexNotificationData mex{TimePoint{} + std::chrono::seconds(5), "op"};
  auto join = parseNewsletterJoin(R"({"id":"1@newsletter","state":{"type":"Active"}})", mex).value();
  EXPECT_EQ(join->ID, NewJID("1", "newsletter"));
  EXPECT_EQ(join->State.Type, "active");
  EXPECT_EQ(join->Mex.OpName, "op");

  // The server ID arrives as a string and the value as a plain number. The stray "Mex" member
  // tries to override the caller's data and must have no effect.
  auto ms = parseNewsletterMilestone(R"({"newsletter_id":"1@newsletter","message_server_id":"77","value":3,"Mex":{"OpName":"no"}})", mex)
                .value();
  EXPECT_EQ(ms->MessageServerID, 77);
  EXPECT_EQ(ms->Value, 3);
  EXPECT_EQ(ms->Mex.OpName, "op");  // never read from the JSON

  auto lock = parseNotifyAccountReachoutTimelock(R"({"is_active":true,"time_enforcement_ends":"60"})", mex).value();
  EXPECT_TRUE(lock->IsActive);
  EXPECT_EQ(lock->TimeEnforcementEnds, TimePoint{} + std::chrono::minutes(1));
  EXPECT_EQ(parseNotifyAccountReachoutTimelock(R"({"time_enforcement_ends":""})", mex).value()->TimeEnforcementEnds, TimePoint{});
  // The prefix shows that the error comes from reading the time, not from parsing the JSON.
  auto bad = parseNotifyAccountReachoutTimelock(R"({"time_enforcement_ends":"later"})", mex);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("jsontime: "));
  EXPECT_EQ(parseNewsletterLeave(R"({"id":"1@newsletter","role":"ADMIN"})", mex).value()->Role, "admin");
  // An ID must be text, so the number 5 fails the record instead of giving an empty ID.
  EXPECT_FALSE(parseNewsletterMuteChange(R"({"id":5})", mex).has_value());
}

namespace {

// Keeps each written line for inspection. Sub returns null, so this logger suits only code that
// logs directly on the object it is given.
struct Quiet : Logger {
  std::vector<std::string> lines;
  LoggerPtr Sub(std::string_view) override { return nullptr; }
  void write(Level, std::string_view t) override { lines.emplace_back(t); }
};

}  // namespace

TEST(NodeRecords, NewsletterMessagesAndVerifiedNames) {
  E2E post;
  post.set_conversation("post");
  std::string bytes = post.SerializeAsString();
  // Three children: a complete post, a post with undecodable bytes and an empty reactions element,
  // and an unrelated tag that must be skipped, leaving two posts.
  Node live{"live_updates", std::nullopt,
            NodeList{
                Node{"message", AttrMap{{"server_id", "9"}, {"id", "A"}, {"t", "60"}},
                     NodeList{Node{"plaintext", std::nullopt, Blob(pv::toBytes(bytes))},
                              Node{"views_count", AttrMap{{"count", "3"}}, {}},
                              Node{"reactions", std::nullopt, NodeList{Node{"reaction", AttrMap{{"code", "x"}, {"count", "2"}}, {}}}}}},
                Node{"message", AttrMap{{"id", "B"}}, NodeList{Node{"plaintext", std::nullopt, Blob(pv::Bytes{0xFF, 0xFF})}, Node{"reactions", std::nullopt, {}}}},
                Node{"other", std::nullopt, {}},
            }};
  Quiet log;
  auto posts = parseNewsletterMessages(live, log);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]->MessageServerID, 9);
  EXPECT_EQ(posts[0]->Message->conversation(), "post");
  EXPECT_EQ(posts[0]->ViewsCount, 3);
  EXPECT_EQ(posts[0]->ReactionCounts->at("x"), 2);
  // The bytes 0xFF 0xFF form an unfinished varint, so decoding fails; the post stays in the list
  // and exactly one warning is logged.
  EXPECT_EQ(posts[1]->Message, nullptr);
  ASSERT_TRUE(posts[1]->ReactionCounts.has_value());
  EXPECT_TRUE(posts[1]->ReactionCounts->empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("Failed to unmarshal newsletter message: "));

  // Text content is not an error but gives a null record, whereas undecodable bytes in the next
  // check give an error.
  EXPECT_EQ(parseVerifiedName(Node{"verified_name", std::nullopt, std::string("text")}).value(), nullptr);
  EXPECT_FALSE(parseVerifiedName(Node{"verified_name", std::nullopt, Blob(pv::Bytes{0xFF})}).has_value());
  WAWebProtobufsVnameCert::VerifiedNameCertificate cert;
  // The details are serialized into the certificate, matching the two decoding stages of
  // parseVerifiedName.
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details details;
  details.set_verifiedname("Shop");
  cert.set_details(details.SerializeAsString());
  auto vn = parseVerifiedName(Node{"verified_name", AttrMap{{"verified_level", "high"}, {"v", "x"}},
                                   Blob(pv::toBytes(cert.SerializeAsString()))})
                .value();
  EXPECT_EQ(vn->Details->verifiedname(), "Shop");
  EXPECT_EQ(vn->VerifiedLevel, "high");
  EXPECT_EQ(vn->Version, 0);  // malformed attributes leave zero values
}
