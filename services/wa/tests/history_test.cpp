// History-sync chunks to records: conversations with their messages, statuses, reactions, edits
// and revoke stubs, group members, push names, the progress record, and the push names taught to
// the contact store.
#include "services/wa/history.hpp"
#include "services/wa/tests/received.hpp"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/proto/waWeb/WAWebProtobufsWeb.pb.h"

#include <gtest/gtest.h>

namespace pv::wa {
namespace {

namespace ev = tandri::events;
using HS = WAWebProtobufsHistorySync::HistorySync;
using WMI = WAWebProtobufsWeb::WebMessageInfo;

// A group chat, used as a conversation id. In it the sender of a message comes from the key's
// participant, while in a one-to-one chat it comes from the chat itself.
const std::string G = "120363000000000001@g.us";

// Appends a message to `conv` and returns it for the caller to fill with content. The remote JID
// is copied from the conversation at this moment, so the conversation's id has to be set first
// wherever the key matters. `ts` is in seconds; records carry milliseconds, so 1700000001 comes
// out as 1700000001000.
WMI* add(WAWebProtobufsHistorySync::Conversation* conv, const std::string& id, bool fromMe, int64_t ts) {
  WMI* m = conv->add_messages()->mutable_message();
  m->mutable_key()->set_remotejid(conv->id());
  m->mutable_key()->set_fromme(fromMe);
  m->mutable_key()->set_id(id);
  m->set_messagetimestamp(ts);
  return m;
}

// Wraps a filled history sync in the event the receiver handles, with the whole record in memory
// and no blob. `fill` runs before this returns, so a lambda may refer to the caller's locals.
std::shared_ptr<ev::HistorySync> chunk(const std::function<void(HS&)>& fill) {
  auto data = std::make_shared<HS>();
  fill(*data);
  auto e = std::make_shared<ev::HistorySync>();
  e->Data = data;
  return e;
}

// One chunk with nearly every kind of content, compared record by record. The expected order is
// part of the contract: conversations as they stand in the chunk, then push names, then the
// progress record last.
TEST(History, ChunkToRecords) {
  test::ReceiverRig r;
  // This pair is where each "77@lid" in the expected records comes from: the alt of the group
  // member, of the sender of G1 and of the push name. The chunk itself never mentions that
  // address.
  r.names.pair("4915111@s.whatsapp.net", "77@lid");
  auto e = chunk([](HS& h) {
    h.set_synctype(HS::RECENT);
    h.set_progress(40);
    h.set_chunkorder(2);
    auto* c = h.add_conversations();
    c->set_id("4915444@s.whatsapp.net");
    c->set_pnjid("4915444@s.whatsapp.net");  // the same as the id: no chat alt
    c->set_name("Ann");
    // Seconds here, milliseconds in the record: lastTs becomes 1700000000000. The group below sets
    // no such time and gets lastTs 0.
    c->set_conversationtimestamp(1700000000);
    auto* a = add(c, "A1", true, 1700000001);
    a->mutable_message()->set_conversation("sent one");
    // Own messages carry a delivery status; a server acknowledgement is written as "sent".
    a->set_status(WMI::SERVER_ACK);
    auto* b = add(c, "B1", false, 1700000002);
    b->mutable_message()->set_conversation("hello");
    b->set_status(WMI::READ);  // not own: no status
    b->set_pushname("Ann");
    // The reaction's key names no participant and is not marked as own, so in this one-to-one chat
    // the reaction is credited to the other person, 4915444.
    auto* rx = b->add_reactions();
    rx->mutable_key()->set_id("B1");
    rx->set_text("<3");
    // Already in milliseconds, unlike the message timestamps, so it reaches the record unchanged.
    rx->set_sendertimestampms(1700000003000);
    auto* b2 = add(c, "B2", false, 1700000003);
    b2->mutable_message()->set_conversation("again");
    b2->set_pushname("Ann");
    // A revoke stub has no content of its own. It becomes a "revoke" record whose target is the
    // stub's own id, R1.
    add(c, "R1", false, 1700000004)->set_messagestubtype(WMI::REVOKE);
    // An edit is wrapped twice: an edited message holding a protocol message, which holds the new
    // text. The record keeps E1 as its id, points at B1 as its target, and takes its time from the
    // protocol message (1700000005500) instead of the outer 1700000005.
    auto* pm = add(c, "E1", false, 1700000005)->mutable_message()->mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
    pm->mutable_key()->set_id("B1");
    pm->mutable_editedmessage()->set_conversation("hello!");
    pm->set_timestampms(1700000005500);
    add(c, "X1", false, 1700000006);  // no content
    c->add_messages();                // no message at all

    auto* g = h.add_conversations();
    g->set_id(G);
    g->set_name("Team");
    // The device part is dropped from a member's address: 4915111:3 is listed as 4915111. The
    // empty address two lines below is skipped, so three participants give two members.
    g->add_participant()->set_userjid("4915111:3@s.whatsapp.net");
    g->add_participant()->set_userjid("66@lid");
    g->add_participant()->set_userjid("");
    auto* gm = add(g, "G1", false, 1700000010);
    gm->mutable_key()->set_participant("4915111:2@s.whatsapp.net");
    gm->mutable_message()->mutable_imagemessage()->set_caption("pic");
    gm->add_reactions()->set_text("lost");  // no participant in a group: left out
    // The participant is the own account's LID, so the reaction is written as fromMe without a
    // sender. It has no timestamp, which gives ts 0.
    auto* own = gm->add_reactions();
    own->mutable_key()->set_participant("123456789@lid");
    own->set_text("y");

    // The status conversation gives no history record, and S1 is not among the 6 counted messages.
    // Its id is set after the message is added, so the message's key has an empty remote JID.
    add(h.add_conversations(), "S1", false, 1)->mutable_message()->set_conversation("status");
    h.mutable_conversations(2)->set_id("status@broadcast");
    // This conversation yields no record either, yet the log line still counts it: 4 conversations
    // seen, 2 written.
    h.add_conversations()->set_id("1.2.3@s.whatsapp.net");

    // Entries with an empty id or an empty name are left out, so four entries give two "name"
    // records. The device part of 4915666:3 is kept here, unlike in member lists.
    for (auto [id, name] : {std::pair{"4915111@s.whatsapp.net", "Ann"}, {"", "x"}, {"4915555@s.whatsapp.net", ""},
                            {"4915666:3@s.whatsapp.net", "Dev"}}) {
      auto* p = h.add_pushnames();
      p->set_id(id);
      p->set_pushname(name);
    }
  });
  EXPECT_TRUE(r.handle(e));
  const std::string c1 = R"("chat":"4915444@s.whatsapp.net",)";
  EXPECT_EQ(
      r.bodies(),
      (std::vector<std::string>{
          R"({"chat":"4915444@s.whatsapp.net","isGroup":false,"lastTs":1700000000000,"messages":[)"
          R"({"id":"A1",)" + c1 + R"("sender":"4915100000001@s.whatsapp.net","fromMe":true,"isGroup":false,)"
          R"("ts":1700000001000,"kind":"text","text":"sent one","status":"sent"},)"
          R"({"id":"B1",)" + c1 + R"("sender":"4915444@s.whatsapp.net","fromMe":false,"isGroup":false,)"
          R"("ts":1700000002000,"pushName":"Ann","kind":"text","text":"hello","reactions":[)"
          R"({"sender":"4915444@s.whatsapp.net","emoji":"\u003c3","ts":1700000003000}]},)"
          R"({"id":"B2",)" + c1 + R"("sender":"4915444@s.whatsapp.net","fromMe":false,"isGroup":false,)"
          R"("ts":1700000003000,"pushName":"Ann","kind":"text","text":"again"},)"
          R"({"id":"R1",)" + c1 + R"("sender":"4915444@s.whatsapp.net","fromMe":false,"isGroup":false,)"
          R"("ts":1700000004000,"kind":"revoke","target":{"id":"R1"}},)"
          R"({"id":"E1",)" + c1 + R"("sender":"4915444@s.whatsapp.net","fromMe":false,"isGroup":false,)"
          R"("ts":1700000005500,"kind":"edit","text":"hello!","target":{"id":"B1"}}],)"
          R"("name":"Ann","syncType":"RECENT","type":"history"})",
          R"({"chat":")" + G + R"(","isGroup":true,"lastTs":0,"members":[{"jid":"4915111@s.whatsapp.net","alt":"77@lid"},)"
          R"({"jid":"66@lid"}],"messages":[{"id":"G1","chat":")" + G + R"(","sender":"4915111@s.whatsapp.net",)"
          R"("senderAlt":"77@lid","fromMe":false,"isGroup":true,"ts":1700000010000,"kind":"image","text":"pic",)"
          R"("media":{"kind":"image","mime":"image/jpeg"},"reactions":[{"fromMe":true,"emoji":"y","ts":0}]}],)"
          R"("name":"Team","syncType":"RECENT","type":"history"})",
          R"({"alt":"77@lid","jid":"4915111@s.whatsapp.net","pushName":"Ann","type":"name"})",
          R"({"jid":"4915666:3@s.whatsapp.net","pushName":"Dev","type":"name"})",
          R"({"chunk":2,"messages":6,"progress":40,"syncType":"RECENT","type":"history_progress"})",
      }));
  // Each sender's push name is offered once per conversation.
  EXPECT_EQ(r.names.putPushNames, std::vector<std::string>{"4915444@s.whatsapp.net=Ann"});
  // The six messages came in one chunk, and the count goes up once for the chunk, not once per
  // message.
  EXPECT_EQ(r.phoneSeen, 1);
  // The image in G1 also leaves a row in pv_media, keyed by chat and message id.
  auto media = r.db->queryRow(tandri::Context::background(), "SELECT chat || ' ' || id FROM pv_media");
  std::string row;
  ASSERT_TRUE(media && *media && (*media)->scan(row));
  EXPECT_EQ(row, G + " G1");
  auto log = r.logged("history_sync");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(R"("chunk":2,"conversations":4,"level":"info","messages":6,)"), std::string::npos) << log[0];
}

// Small chunks, each stressing one rule. A progress record ends each of them, even when there is
// no conversation, no name for the sync type or no data at all.
TEST(History, ChunkKindsAndSyncTypes) {
  struct {
    const char* name;
    std::shared_ptr<ev::HistorySync> e;
    std::vector<std::string> records;
  } cases[] = {
      {"push names only",
       chunk([](HS& h) {
         h.set_synctype(HS::PUSH_NAME);
         auto* p = h.add_pushnames();
         p->set_id("77@lid");
         p->set_pushname("L");
       }),
       {R"({"alt":"4915111@s.whatsapp.net","jid":"77@lid","pushName":"L","type":"name"})",
        R"({"chunk":0,"messages":0,"progress":0,"syncType":"PUSH_NAME","type":"history_progress"})"}},
      {"a conversation whose messages all fail to convert",
       chunk([](HS& h) {
         // The only message has no content and is dropped, but its conversation is still written,
         // with an empty message list and an empty name.
         h.set_synctype(HS::INITIAL_BOOTSTRAP);
         auto* c = h.add_conversations();
         c->set_id("77@lid");
         c->set_pnjid("4915999@s.whatsapp.net");  // the LID store's alt wins
         add(c, "X", false, 1);
       }),
       {R"({"chat":"77@lid","chatAlt":"4915111@s.whatsapp.net","isGroup":false,"lastTs":0,"messages":[],"name":"",)"
        R"("syncType":"INITIAL_BOOTSTRAP","type":"history"})",
        R"({"chunk":0,"messages":0,"progress":0,"syncType":"INITIAL_BOOTSTRAP","type":"history_progress"})"}},
      {"phone-number alt of the conversation when the store has none",
       chunk([](HS& h) {
         // The LID store knows nothing of 88@lid, so the number sent with the conversation becomes
         // its chatAlt.
         h.set_synctype(HS::ON_DEMAND);
         auto* c = h.add_conversations();
         c->set_id("88@lid");
         c->set_pnjid("4915888@s.whatsapp.net");
       }),
       {R"({"chat":"88@lid","chatAlt":"4915888@s.whatsapp.net","isGroup":false,"lastTs":0,"messages":[],"name":"",)"
        R"("syncType":"ON_DEMAND","type":"history"})",
        R"({"chunk":0,"messages":0,"progress":0,"syncType":"ON_DEMAND","type":"history_progress"})"}},
      {"unnamed sync type", chunk([](HS& h) { h.set_synctype(42); }),
       {R"({"chunk":0,"messages":0,"progress":0,"syncType":"42","type":"history_progress"})"}},
      {"a chunk without data", std::make_shared<ev::HistorySync>(),
       {R"({"chunk":0,"messages":0,"progress":0,"syncType":"INITIAL_BOOTSTRAP","type":"history_progress"})"}},
  };
  // Each case gets a fresh rig, because bodies() would otherwise also return the records of the
  // cases before it.
  for (const auto& c : cases) {
    test::ReceiverRig r;
    r.names.pair("4915111@s.whatsapp.net", "77@lid");
    EXPECT_TRUE(r.handle(c.e)) << c.name;
    EXPECT_EQ(r.bodies(), c.records) << c.name;
  }
}

// Push names are offered to the contact store only over an empty one, never "-", and a store
// failure is logged without failing the chunk.
TEST(History, LearnedPushNames) {
  test::ReceiverRig r;
  // This sender already has the push name "Stored", so "New" must not be offered in its place.
  r.names.contacts["4915111@s.whatsapp.net"] = {true, "", "", "Stored", "", ""};
  auto e = chunk([](HS& h) {
    auto* c = h.add_conversations();
    c->set_id(G);
    // One message per outcome: a name already stored, the placeholder "-", and a new name for an
    // unknown sender. Only the third may reach the store.
    for (auto [id, sender, name] : {std::tuple{"1", "4915111@s.whatsapp.net", "New"}, {"2", "4915222@s.whatsapp.net", "-"},
                                    {"3", "4915333@s.whatsapp.net", "Cy"}}) {
      auto* m = add(c, id, false, 1);
      m->mutable_key()->set_participant(sender);
      m->set_pushname(name);
      m->mutable_message()->set_conversation("t");
    }
  });
  EXPECT_TRUE(r.handle(e));
  EXPECT_EQ(r.names.putPushNames, std::vector<std::string>{"4915333@s.whatsapp.net=Cy"});

  // The same chunk against a store that fails. The contacts are copied so that again just one
  // name, Cy, is offered, which is why exactly one warning is expected.
  test::ReceiverRig failing;
  failing.names.contacts = r.names.contacts;
  failing.names.failPutPushName = true;
  EXPECT_TRUE(failing.handle(e));
  auto warn = failing.logged("push_name_store_failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(R"("error":"disk full at #")"), std::string::npos) << warn[0];  // the number is masked
  // The history record and the progress record are both still written.
  EXPECT_EQ(failing.bodies().size(), 2u);
}

}  // namespace
}  // namespace pv::wa
