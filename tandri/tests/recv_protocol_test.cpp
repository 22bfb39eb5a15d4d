// Protocol messages of the user's own devices before the Message event: a history notice with
// an inline payload reaches the history worker and is receipted "hist_sync"; the phone's LID
// table is stored; the same notice from another person changes nothing.
#include "tandri/tests/history_chunk.hpp"
#include "tandri/tests/recv_fixture.hpp"

#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/proto/waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"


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

}  // namespace
}  // namespace tandri::recvtest
