// Received events to stream records and the handler's result: receipts, names, pictures, group
// joins and changes, messages with their media rows, bot and undecryptable log lines, and the
// media-retry hand-over.
#include "services/wa/media_store.hpp"
#include "services/wa/tests/received.hpp"
#include "services/wa/waclient.hpp"
#include "tandri/proto/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pv::wa {
namespace {

namespace ev = tandri::events;
using test::jid;
using test::ReceiverRig;

// Feeds hand-built events through a receiver and compares exact record text, so field order,
// escaping and omitted fields are all part of what is checked. The table tests build their events
// first and then, for the record tables, run each case on a fresh ReceiverRig, so no record or
// group call leaks into the next case. Other tests keep one rig through several deliveries because
// they check what accumulates: the phone counter, replaced media rows or log lines. The last test
// delivers from several threads and counts only after joining them.
const std::string G = "120363000000000001@g.us";

// The group's address is set before `fill` runs, so a case states just what changed and may still
// override the address.
std::shared_ptr<ev::GroupInfo> change(const std::function<void(ev::GroupInfo&)>& fill) {
  auto g = std::make_shared<ev::GroupInfo>();
  g->JID = jid(G);
  fill(*g);
  return g;
}

TEST(Receiver, EventsToRecords) {
  // An empty `records` or `groupCalls` is an expectation too: nothing may be queued or called.
  // Both lists are compared in order.
  struct Case {
    const char* name;
    ev::EventPtr evt;
    std::vector<std::string> records;
    std::vector<std::string> groupCalls;
  };
  auto pushName = std::make_shared<ev::PushName>();
  // The address names device 3, but the expected record has the plain user address, which is also
  // the form the LID pair is stored under.
  pushName->JID = jid("4915111:3@s.whatsapp.net");
  pushName->NewPushName = "Ann <3";
  auto picture = std::make_shared<ev::Picture>();
  picture->JID = jid("4915111:3@s.whatsapp.net");
  picture->Remove = true;
  auto joined = std::make_shared<ev::JoinedGroup>();
  joined->JID = jid(G);
  joined->Name = "Team";
  // Two participants, hence the "2" at the end of the expected "remember" call.
  joined->Participants = {test::member("77@lid", "4915111@s.whatsapp.net", "77@lid"),
                          test::member("4915222@s.whatsapp.net", "", "")};
  auto name = std::make_shared<tandri::GroupName>();
  name->Name = "New name";
  auto announce = std::make_shared<tandri::GroupAnnounce>();
  announce->IsAnnounce = true;
  auto deleted = std::make_shared<tandri::GroupDelete>();
  deleted->Deleted = true;
  const std::string stale = "stale " + G, apply = "apply " + G;
  const Case cases[] = {
      {"push name with a known LID", pushName,
       {R"({"alt":"77@lid","jid":"4915111@s.whatsapp.net","pushName":"Ann \u003c3","type":"name"})"}, {}},
      {"picture removed", picture, {R"({"jid":"4915111@s.whatsapp.net","removed":true,"type":"picture"})"}, {}},
      {"joined group is remembered", joined, {R"({"isGroup":true,"jid":")" + G + R"(","name":"Team","type":"chat"})"},
       {"remember " + G + " 2"}},
      {"rename only: a chat record and no group record", change([&](ev::GroupInfo& g) { g.Name = name; }),
       {R"({"isGroup":true,"jid":")" + G + R"(","name":"New name","type":"chat"})"}, {apply}},
      {"rename and the own account joins (by LID)",
       change([&](ev::GroupInfo& g) {
         g.Name = name;
         // The own account is given by its LID with device 7 and must still be recognised, which
         // takes a comparison by user. The rename and the join become two records, chat first, and
         // the join adds the "stale" call after "apply".
         g.Join = {jid("123456789:7@lid")};
       }),
       {R"({"isGroup":true,"jid":")" + G + R"(","name":"New name","type":"chat"})",
        R"({"jid":")" + G + R"(","meJoined":true,"type":"group"})"},
       {apply, stale}},
      {"announce only", change([&](ev::GroupInfo& g) { g.Announce = announce; }),
       {R"({"announce":true,"jid":")" + G + R"(","type":"group"})"}, {apply}},
      {"topic only: just the group", change([](ev::GroupInfo& g) { g.Topic = std::make_shared<tandri::GroupTopic>(); }),
       {R"({"jid":")" + G + R"(","type":"group"})"}, {apply}},
      {"own account removed, promoted and demoted under both addresses; group deleted",
       change([&](ev::GroupInfo& g) {
         // Another member leaves along with the own account, named by LID; the promotion names the
         // own phone number. Both must count as "me". The demotion names only someone else, so the
         // expected record has no field for it.
         g.Leave = {jid("4915333@s.whatsapp.net"), jid("123456789@lid")};
         g.Promote = {jid("4915100000001@s.whatsapp.net")};
         g.Demote = {jid("4915333@s.whatsapp.net")};
         g.Delete = deleted;
       }),
       {R"({"deleted":true,"jid":")" + G + R"(","meLeft":true,"mePromoted":true,"type":"group"})"}, {apply, stale}},
      {"participant version only: stale, no record",
       change([](ev::GroupInfo& g) { g.ParticipantVersionID = "v2"; }), {}, {apply, stale}},
      {"presence is not a record", std::make_shared<ev::Presence>(), {}, {}},
      {"app-state changes are left to their own handling", std::make_shared<ev::Mute>(), {}, {}},
  };
  for (const Case& c : cases) {
    ReceiverRig r;
    // This pair is where the "alt" of the push-name record comes from: 4915111 is looked up and
    // gives 77@lid.
    r.names.pair("4915111@s.whatsapp.net", "77@lid");
    EXPECT_TRUE(r.handle(c.evt)) << c.name;
    EXPECT_EQ(r.bodies(), c.records) << c.name;
    EXPECT_EQ(r.groups.calls, c.groupCalls) << c.name;
  }
}

TEST(Receiver, Receipts) {
  // `type` is the receipt type as received, and the expected "kind" differs from it: "" becomes
  // "delivered", "played" becomes "read" with a played flag, and "played-self" becomes
  // "read_self". `adjust` runs last and can replace the sender.
  auto receipt = [](const char* type, bool group, const std::function<void(ev::Receipt&)>& adjust = nullptr) {
    auto r = std::make_shared<ev::Receipt>();
    r->Type = type;
    r->Chat = jid(group ? G : "4915111@s.whatsapp.net");
    r->IsGroup = group;
    r->Sender = jid("4915111:2@s.whatsapp.net");
    r->MessageIDs = {"A", "B"};
    r->Timestamp = tandri::TimePoint(std::chrono::milliseconds(1700000000000));
    if (adjust) adjust(*r);
    return r;
  };
  // No device number means the phone itself. The linked-device case uses device 7 of the same
  // account, and only the phone is expected to raise phoneSeen.
  auto ownPhone = [](ev::Receipt& r) { r.Sender = jid("4915100000001@s.whatsapp.net"); };
  struct Case {
    const char* name;
    ev::EventPtr evt;
    std::string record;  // empty: none
    // How often the phone callback must have run: 1 for the own phone's receipt, 0 for the rest.
    int phoneSeen;
  } cases[] = {
      {"delivery in a one-to-one chat", receipt("", false),
       R"({"chat":"4915111@s.whatsapp.net","chatAlt":"77@lid","ids":["A","B"],"kind":"delivered",)"
       R"("sender":"4915111@s.whatsapp.net","ts":1700000000000,"type":"receipt"})",
       0},
      {"read in a group: sender's alt and name", receipt("read", true),
       R"({"chat":")" + G + R"(","ids":["A","B"],"kind":"read","sender":"4915111@s.whatsapp.net","senderAlt":"77@lid",)"
       R"("senderName":"Ann Lee","ts":1700000000000,"type":"receipt"})",
       0},
      {"played", receipt("played", false),
       R"({"chat":"4915111@s.whatsapp.net","chatAlt":"77@lid","ids":["A","B"],"kind":"read","played":true,)"
       R"("sender":"4915111@s.whatsapp.net","ts":1700000000000,"type":"receipt"})",
       0},
      {"read by the own phone", receipt("read-self", true, ownPhone),
       R"({"chat":")" + G + R"(","ids":["A","B"],"kind":"read_self","sender":"4915100000001@s.whatsapp.net",)"
       R"("ts":1700000000000,"type":"receipt"})",
       1},
      {"played by an own linked device", receipt("played-self", false, [](ev::Receipt& r) {
         r.Sender = jid("4915100000001:7@s.whatsapp.net");
       }),
       R"({"chat":"4915111@s.whatsapp.net","chatAlt":"77@lid","ids":["A","B"],"kind":"read_self",)"
       R"("sender":"4915100000001@s.whatsapp.net","ts":1700000000000,"type":"receipt"})",
       0},
      {"group sender known only by the receipt's LID, named through it",
       receipt("read", true, [](ev::Receipt& r) {
         // 4915444 has neither a LID pair nor a contact. The alternative address can therefore
         // come only from SenderAlt, and the name only from the contact stored under 88@lid, both
         // without the device number.
         r.Sender = jid("4915444:1@s.whatsapp.net");
         r.SenderAlt = jid("88:1@lid");
       }),
       R"({"chat":")" + G + R"(","ids":["A","B"],"kind":"read","sender":"4915444@s.whatsapp.net","senderAlt":"88@lid",)"
       R"("senderName":"Lid Name","ts":1700000000000,"type":"receipt"})",
       0},
      {"sender receipt", receipt("sender", false), "", 0},
      {"retry receipt", receipt("retry", true), "", 0},
      {"inactive receipt", receipt("inactive", false), "", 0},
  };
  for (const auto& c : cases) {
    ReceiverRig r;
    r.names.pair("4915111@s.whatsapp.net", "77@lid");
    // Three different names are filled in, so the expected "Ann Lee" shows which of them is
    // chosen. The 88@lid contact has a single name, which must then be used.
    r.names.contacts["4915111@s.whatsapp.net"] = {true, "Ann", "Ann Lee", "ann", "", ""};
    r.names.contacts["88@lid"] = {true, "", "", "Lid Name", "", ""};
    EXPECT_TRUE(r.handle(c.evt)) << c.name;
    // An empty `record` stands for an empty list, not for one record with an empty body. Such
    // receipts must still return true from the handler.
    EXPECT_EQ(r.bodies(), c.record.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.record}) << c.name;
    EXPECT_EQ(r.phoneSeen, c.phoneSeen) << c.name;
  }
}

// A message record gets its addresses filled before it is queued; the own phone's messages mark
// it as seen, those of the own linked devices do not; a message that is not kept yields nothing.
TEST(Receiver, MessagesAndThePhone) {
  using test::Content;
  ReceiverRig r;
  r.names.pair("4915111@s.whatsapp.net", "77@lid");
  auto text = [](Content& c) { c.set_conversation("hi"); };
  EXPECT_TRUE(r.handle(test::message(text)));
  EXPECT_TRUE(r.handle(test::message(text, [](ev::Message& e) {
    e.Info.IsFromMe = true;
    e.Info.Sender = jid("4915100000001@s.whatsapp.net");
  })));
  // Two messages have been delivered by now. A count of 1 means the contact's message did not
  // count and the own phone's did.
  EXPECT_EQ(r.phoneSeen, 1);
  EXPECT_TRUE(r.handle(test::message(text, [](ev::Message& e) {
    // Still an own message, but sent from device 7, so the counter has to stay at 1.
    e.Info.IsFromMe = true;
    e.Info.Sender = jid("4915100000001:7@s.whatsapp.net");
  })));
  EXPECT_EQ(r.phoneSeen, 1);
  // Empty text is handled successfully but gives no record, which is why four deliveries leave
  // three bodies below.
  EXPECT_TRUE(r.handle(test::message([](Content& c) { c.set_conversation(""); })));
  auto bodies = r.bodies();
  // The three kept messages share the id ID1, so this also shows that records are not merged by
  // id. It must stop the test on failure, because bodies[0] is read next.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0],
            R"({"message":{"id":"ID1","chat":"4915111@s.whatsapp.net","chatAlt":"77@lid","sender":"4915111@s.whatsapp.net",)"
            R"("senderAlt":"77@lid","fromMe":false,"isGroup":false,"ts":1700000000123,"pushName":"Ann","kind":"text",)"
            R"("text":"hi"},"type":"message"})");
}

// Media messages are stored whole before their record is queued; a second delivery replaces the
// row; content that cannot be encoded is neither stored nor queued and fails the handler.
TEST(Receiver, MediaRows) {
  ReceiverRig r;
  using test::Content;
  // The inner lambda copies `url`, because it runs after the outer call has returned and the
  // parameter is gone.
  auto image = [](const std::string& url) {
    return [url](Content& c) {
      c.mutable_imagemessage()->set_url(url);
      c.mutable_imagemessage()->set_mediakey(std::string(32, 'k'));
    };
  };
  // The first two deliveries share chat and id, so the second replaces the first one's row. The
  // third has the same id in a group chat and must get a row of its own: three records, two rows.
  EXPECT_TRUE(r.handle(test::message(image("https://mmg/1"))));
  EXPECT_TRUE(r.handle(test::message(image("https://mmg/2"))));
  EXPECT_TRUE(r.handle(test::message(image("https://mmg/3"), [](ev::Message& e) { test::inGroup(e); })));
  auto rows = r.db->query(tandri::Context::background(), "SELECT chat, id, info, message FROM pv_media ORDER BY chat");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  std::string chat, id, info, message;
  ASSERT_TRUE((*rows)[1].scan(chat, id, info, message));
  EXPECT_EQ(chat + " " + id, "4915111@s.whatsapp.net ID1");
  EXPECT_EQ(info, R"({"chat":"4915111@s.whatsapp.net","sender":"4915111@s.whatsapp.net","fromMe":false,"isGroup":false,)"
                  R"("ts":1700000000123})");
  // The stored bytes are decoded again instead of compared, so the check does not depend on how
  // the content was serialised.
  auto stored = tandri::proto::decodeAs<Content>(pv::view(message));
  ASSERT_TRUE(stored);
  // The second URL proves the replacement; the first would mean the earlier row had been kept.
  EXPECT_EQ(stored->imagemessage().url(), "https://mmg/2");
  EXPECT_EQ(r.bodies().size(), 3u);

  // A video end card without its required fields makes the whole content unencodable.
  EXPECT_FALSE(r.handle(test::message(
      [](Content& c) {
        // The image makes this a media message, so the failure is met on the path that would store
        // a row.
        c.mutable_imagemessage();
        c.mutable_extendedtextmessage()->add_endcardtiles();
      },
      [](ev::Message& e) { e.Info.ID = "BAD"; })));
  EXPECT_EQ(r.bodies().size(), 3u);
  auto bad = r.db->queryRow(tandri::Context::background(), "SELECT count(*) FROM pv_media WHERE id = 'BAD'");
  // Starts at -1, so a scan that wrote nothing could not pass for a count of 0.
  int64_t n = -1;
  ASSERT_TRUE(bad && *bad && (*bad)->scan(n));
  EXPECT_EQ(n, 0);
}

TEST(Receiver, BotAndUndecryptableLogLines) {
  ReceiverRig r;
  using test::Content;
  // Maps the own phone number to the own LID, which is what "own_lid_mapped":true in the cases
  // below relies on.
  r.names.pair("4915100000001@s.whatsapp.net", "123456789@lid");
  // A bot's streamed part that convert drops still logs its shape.
  EXPECT_TRUE(r.handle(test::message(
      [](Content& c) {
        // Setting empty text still makes the field present: the log line counts it among the two
        // fields while "has_text" is false.
        c.set_conversation("");
        c.mutable_messagecontextinfo();
      },
      [](ev::Message& e) {
        e.Info.Chat = e.Info.Sender = jid("867051314767696@bot");
        e.Info.MsgBotInfo.EditType = tandri::EditTypeLast;
      })));
  auto bot = r.logged("bot_message");
  ASSERT_EQ(bot.size(), 1u);
  // This is one unbroken piece of the line, so it also fixes the order of these keys and that
  // nothing stands between them.
  EXPECT_NE(bot[0].find(R"("bot_edit":"last","edit_target":false,"field0":"conversation","field1":"message_context_info",)"
                        R"("fields":2,"has_text":false,"kept":false,"kind":"text",)"),
            std::string::npos)
      << bot[0];
  EXPECT_EQ(r.bodies().size(), 0u);

  // `expect` holds pieces of the log line, each searched for separately. An empty `targetSender`
  // or `targetID` means the event carries none.
  struct {
    const char* name;
    std::string sender, targetSender, targetID;
    std::vector<std::string> expect;
  } cases[] = {
      {"ordinary failure", "4915111:3@s.whatsapp.net", "", "", {R"("server":"s.whatsapp.net")", R"("unavailable":"")"}},
      {"bot on the phone-number server without target", "13135550002@s.whatsapp.net", "", "",
       {R"("bot_edit":"none")", R"("own_lid_mapped":true,"secret":"no_target")", R"("target_sender":"own")"}},
      {"bot on the phone-number server: the own phone number's secret", "13135550002@s.whatsapp.net", "", "T9",
       {R"("secret":"missing")"}},
      {"bot server: the own LID's secret", "867051314767696@bot", "", "T9",
       {R"("secret":"found","server":"bot")", R"("target_sender":"own")"}},
      {"given target sender", "867051314767696@bot", "4915222@s.whatsapp.net", "T9",
       {R"("secret":"missing")", R"("target_sender":"given")"}},
  };
  r.names.secrets.insert("867051314767696@bot|123456789@lid|T9");
  for (const auto& c : cases) {
    auto u = std::make_shared<ev::UndecryptableMessage>();
    u->Info.Chat = jid("867051314767696@bot");
    u->Info.Sender = jid(c.sender);
    // Left unset when empty, and the own account is then taken as the target's sender, logged as
    // "own" instead of "given".
    if (!c.targetSender.empty()) u->Info.MsgMetaInfo.TargetSender = jid(c.targetSender);
    u->Info.MsgMetaInfo.TargetID = c.targetID;
    EXPECT_TRUE(r.handle(u));
    auto lines = r.logged("undecryptable_message");
    // All cases share one rig, so a count of one holds only while cap.lines() hands out just what
    // was logged since its previous call.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    for (const auto& e : c.expect) EXPECT_NE(lines[0].find(e), std::string::npos) << c.name << ": " << lines[0];
  }
}

TEST(waClientReceived, WithoutAReceiverContentCountsAsHandled) {
  test::TempDir dir;
  auto db = test::openTestDB(dir);
  Queue q(*db);
  test::CapturedLog cap;
  // The client is never connected here; the event goes straight into its handler.
  waClient wa(*db, q, *cap.log, nullptr);
  // Without a receiver, received content counts as handled and makes no record.
  EXPECT_TRUE(wa.handle(std::make_shared<ev::Message>(test::message([](test::Content& c) { c.set_conversation("x"); }))));
  EXPECT_EQ(q.Pending(), 0);
}

}  // namespace
}  // namespace pv::wa

namespace pv::wa {
namespace {

// Several delivering tasks at once, as the client's node tasks call the handler: every record
// and media row is stored once.
TEST(Receiver, ConcurrentDeliveries) {
  test::ReceiverRig r;
  // Paired before the threads start, because the directory's address lookup takes no lock.
  r.names.pair("4915111@s.whatsapp.net", "77@lid");
  constexpr int kTasks = 4, kEach = 25;
  std::vector<std::thread> tasks;
  // Failures are counted here and checked once after the join, which keeps the test's assertions
  // on the main thread.
  std::atomic<int> failed{0};
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto m = test::message(
            [&](test::Content& c) {
              // Odd numbers take the path that writes a media row, even ones queue text alone, so
              // both kinds of write overlap.
              if (i % 2) {
                c.mutable_stickermessage();
              } else {
                c.set_conversation("hi");
              }
            },
            [&](ev::Message& e) { e.Info.ID = "T" + std::to_string(t) + "-" + std::to_string(i); });
        if (!r.handle(m)) ++failed;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failed, 0);
  // 4 tasks with 25 messages each: 100 records, text and stickers alike.
  EXPECT_EQ(r.q.Pending(), kTasks * kEach);
  auto rows = r.db->queryRow(tandri::Context::background(), "SELECT count(*) FROM pv_media");
  int64_t n = 0;
  ASSERT_TRUE(rows && *rows && (*rows)->scan(n));
  // The odd numbers from 1 to 23 are 12 per task, which is 25 / 2 in whole numbers, so 48 rows.
  EXPECT_EQ(n, kTasks * (kEach / 2));  // the odd-numbered ones are stickers
}

}  // namespace
}  // namespace pv::wa
