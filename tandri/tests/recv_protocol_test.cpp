// Protocol messages of the user's own devices before the Message event: a history notice with
// an inline payload reaches the history worker and is receipted "hist_sync"; the phone's LID
// table is stored; the same notice from another person changes nothing; the phone's answer to a
// placeholder-resend request becomes one Message event per resent message.
#include "tandri/tests/history_chunk.hpp"
#include "tandri/tests/recv_fixture.hpp"

#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/proto/waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "tandri/proto/waWeb/WAWebProtobufsWeb.pb.h"


namespace tandri::recvtest {
namespace {


TEST_F(RecvTest, OwnProtocolMessages) {
  connect();
  FakePeer phone(jid("1234567890:0@s.whatsapp.net"));
  PeerLink own(*server, phone, self);
  FakePeer other(jid("5550060:0@s.whatsapp.net"));
  PeerLink stranger(*server, other, self);

  ASSERT_TRUE(own.sendPlaintext("H1", testing::inlineHistoryMessage(compressedPushNameChunk("chunk-1"))));
  ASSERT_TRUE(stranger.sendPlaintext("H2", testing::inlineHistoryMessage(compressedPushNameChunk("not mine"))));

  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload table;
  auto* pair = table.add_pntolidmappings();
  pair->set_pn(5550061);
  pair->set_assignedlid(77001);
  table.set_chatdbmigrationtimestamp(1700000100);
  WAWebProtobufsE2E::Message lidMsg;
  lidMsg.mutable_protocolmessage()->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(table.SerializeAsString());
  std::string enc = lidMsg.SerializeAsString();
  ASSERT_TRUE(own.sendPlaintext("H3", pv::view(enc)));
  ASSERT_TRUE(waitSent("receipt", "H3", 1));
  ASSERT_TRUE(server->waitUntil([&] {
    for (auto& r : sent("receipt", "H1")) {
      if (attr(r, "type") == "hist_sync") return true;
    }
    return false;
  }));
  settle(own);

  // Only the own phone's notice reaches the history worker ("another person's notice is only a
  // message").
  ASSERT_TRUE(events->wait<events::HistorySync>());
  auto chunks = events->of<events::HistorySync>();
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0]->Data->pushnames_size(), 1);
  EXPECT_EQ(chunks[0]->Data->pushnames(0).pushname(), "chunk-1");
  // The delivery receipt of an own message, and the protocol receipt to the own account.
  std::map<std::string, std::string> h1;
  for (auto& r : sent("receipt", "H1")) h1[attr(r, "type")] = attr(r, "to");
  EXPECT_EQ(h1, (std::map<std::string, std::string>{{"hist_sync", "1234567890@s.whatsapp.net"}, {"sender", phone.jid().toString()}}));
  for (auto& r : sent("receipt", "H2")) EXPECT_NE(attr(r, "type"), "hist_sync");

  auto lid = device->LIDs->GetLIDForPN(bg, jid("5550061@s.whatsapp.net"));
  ASSERT_TRUE(lid);
  EXPECT_EQ(*lid, jid("77001@lid"));
  EXPECT_EQ(device->LIDMigrationTimestamp, 1700000100);
  EXPECT_EQ(events->of<events::Message>().size(), 3u) << "protocol messages are still Message events";
}

// The phone's answer to a request to resend messages this device could not decrypt: three
// results, the second without its response.
std::string placeholderAnswer(const std::string& requestID, const std::vector<std::string>& texts) {
  WAWebProtobufsE2E::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
  auto* resp = pm->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(4);  // PLACEHOLDER_MESSAGE_RESEND
  resp->set_stanzaid(requestID);
  for (size_t i = 0; i < texts.size(); ++i) {
    auto* result = resp->add_peerdataoperationresult();
    if (texts[i].empty()) continue;
    WAWebProtobufsWeb::WebMessageInfo web;
    web.mutable_key()->set_remotejid("5550062@s.whatsapp.net");
    web.mutable_key()->set_fromme(false);
    web.mutable_key()->set_id("LOST" + std::to_string(i + 1));
    web.set_messagetimestamp(1700000000 + static_cast<int64_t>(i));
    web.mutable_message()->set_conversation(texts[i]);
    result->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(web.SerializeAsString());
  }
  return m.SerializeAsString();
}

TEST_F(RecvTest, PhonesPlaceholderResendAnswer) {
  connect();
  FakePeer phone(jid("1234567890:0@s.whatsapp.net"));
  PeerLink own(*server, phone, self);
  FakePeer laptop(jid("1234567890:7@s.whatsapp.net"));
  PeerLink companion(*server, laptop, self);

  std::string answer = placeholderAnswer("REQ1", {"first lost", "", "third lost"});
  ASSERT_TRUE(own.sendPlaintext("P1", pv::view(answer)));
  ASSERT_TRUE(waitSent("receipt", "P1", 1)) << log->dump();
  // The same answer from a companion device is no answer.
  ASSERT_TRUE(companion.sendPlaintext("P2", pv::view(placeholderAnswer("REQ2", {"not from the phone"}))));
  ASSERT_TRUE(waitSent("receipt", "P2", 1));
  settle(own);

  std::vector<std::string> resent;
  for (const auto& m : events->of<events::Message>()) {
    if (!m->UnavailableRequestID.empty()) {
      EXPECT_EQ(m->UnavailableRequestID, "REQ1");
      EXPECT_EQ(m->Info.Chat, jid("5550062@s.whatsapp.net"));
      EXPECT_EQ(m->Info.Sender, jid("5550062@s.whatsapp.net"));
      resent.push_back(m->Info.ID + ":" + m->Msg->conversation());
    }
  }
  EXPECT_EQ(resent, (std::vector<std::string>{"LOST1:first lost", "LOST3:third lost"}));
  EXPECT_EQ(log->count("Missing response in item #2 of response to REQ1"), 1u) << log->dump();
  EXPECT_EQ(log->count("REQ2"), 0u);

  // A handler that fails on a resent message leaves the carrying message unanswered and without
  // its own event, so the phone's answer comes again; the other results are still handed out.
  size_t before = events->count(events::Kind::Message);
  failNext->store(true);
  ASSERT_TRUE(own.sendPlaintext("P3", pv::view(placeholderAnswer("REQ3", {"fails", "handed out"}))));
  ASSERT_TRUE(events->wait<events::Message>(before + 2)) << log->dump();
  settle(own);
  EXPECT_TRUE(sent("receipt", "P3").empty());
  EXPECT_TRUE(sent("ack", "P3").empty());
  auto all = events->of<events::Message>();
  ASSERT_EQ(all.size(), before + 2) << "the carrying message has no event of its own";
  EXPECT_EQ(all[before + 1]->Msg->conversation(), "handed out");
}

}  // namespace
}  // namespace tandri::recvtest
