// The receiving road end to end through the service program: a fake peer's message goes through
// the loopback server into the spawned service, which decrypts it, stores one record in its event
// stream and only then answers the server with the delivery receipt; acknowledging the record
// on "/v1/ack" removes it from the stream. When the record cannot be stored the server gets no
// answer, and its redelivery is read from the decrypted-event buffer.
#include "services/wa/tests/recv_rig.hpp"

#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pv::wa {
namespace {

namespace fake = tandri::testing;

tandri::JID jid(const char* s) {
  return tandri::ParseJID(s).value();
}

int64_t stanzaMillis(const tandri::Node& n) {
  return std::stoll(std::get<std::string>(*n.Attrs->find("t"))) * 1000;
}

// A stanza without an encrypted part, answered by an ack with an error and no event: once that
// ack is there, every stanza sent before it has been handled (the client handles them in order).
void settle(test::RecvService& s, fake::PeerLink& link, const std::string& id) {
  ASSERT_TRUE(link.send(fake::messageStanza(link.peer().jid(), id, {})));
  ASSERT_TRUE(s.server->waitUntil([&] { return test::countSent(*s.server, "ack", id) >= 1; })) << id;
}

// The message records of a stream from the start: sequence number and message id.
std::vector<std::pair<int64_t, std::string>> messageRecords(test::RecvService& s) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& r : s.storedRecords()) {
    auto j = nlohmann::json::parse(r.data);
    if (j.value("type", "") == "message") out.emplace_back(r.seq, j["message"].value("id", ""));
  }
  return out;
}

std::vector<std::string> messageIDs(test::RecvService& s) {
  std::vector<std::string> out;
  for (auto& [seq, id] : messageRecords(s)) out.push_back(id);
  return out;
}

TEST(RecvService, AMessageIsOneRecordAnsweredByItsReceiptAndAckRemovesIt) {
  test::RecvService s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLoggedIn(0));
  ASSERT_TRUE(s.server->waitForPreKeyUploads(1));

  struct Row {
    const char* name;
    tandri::JID sender;
    std::string id;
    std::string text;
    std::map<std::string, std::string> attrs;
    std::string receipt;
    // The record's text with "%TS%" for the stanza's time in milliseconds.
    std::string record;
  } rows[] = {
      {"from a contact: text escaped, push name kept",
       jid("5550001:2@s.whatsapp.net"),
       "M1",
       "hi <there> & \u2028you",
       {{"notify", "Ann"}},
       "inactive",
       R"({"message":{"id":"M1","chat":"5550001@s.whatsapp.net","sender":"5550001@s.whatsapp.net","fromMe":false,)"
       R"("isGroup":false,"ts":%TS%,"pushName":"Ann","kind":"text","text":"hi \u003cthere\u003e \u0026 \u2028you"},)"
       R"("type":"message"})"},
      // senderAlt: the own LID that the server's login answer gave (the stored device's is older).
      {"from the user's own phone, sent to a contact",
       jid("4915100000001:0@s.whatsapp.net"),
       "OWN1",
       "from my phone",
       {{"recipient", "5550002@s.whatsapp.net"}},
       "sender",
       R"({"message":{"id":"OWN1","chat":"5550002@s.whatsapp.net","sender":"4915100000001@s.whatsapp.net",)"
       R"("senderAlt":"123456789012345@lid","fromMe":true,"isGroup":false,"ts":%TS%,"kind":"text","text":"from my phone"},)"
       R"("type":"message"})"},
  };
  std::vector<int64_t> seqs;
  {
    test::EventStream st(s.port, 0);  // closed before the stop, which waits for open requests
    ASSERT_TRUE(st.ok());
    for (auto& row : rows) {
      fake::FakePeer peer(row.sender);
      fake::PeerLink link(*s.server, peer, s.self);
      auto sent = link.sendText(row.id, row.text, row.attrs);
      ASSERT_TRUE(sent) << row.name << ": " << sent.error().message();
      auto rec = st.nextOf("message");
      ASSERT_TRUE(rec) << row.name;
      std::string want = row.record;
      want.replace(want.find("%TS%"), 4, std::to_string(stanzaMillis(*sent)));
      EXPECT_EQ(rec->data, want) << row.name;
      seqs.push_back(rec->seq);
      ASSERT_TRUE(s.server->waitUntil([&] { return test::countSent(*s.server, "receipt", row.id) >= 1; })) << row.name;
      EXPECT_EQ(test::countSent(*s.server, "receipt", row.id, row.receipt), 1u) << row.name;
      EXPECT_EQ(test::countSent(*s.server, "ack", row.id), 0u)
          << row.name << ": a receipt alone answers a delivered message";
    }
  }
  // Exactly one record each, in a stream from the start.
  using Records = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(messageRecords(s), (Records{{seqs[0], "M1"}, {seqs[1], "OWN1"}}));

  // Acknowledging the first record removes it and what came before it; the second stays.
  auto pendingBefore = s.pending();
  auto [status, body] = s.call("POST", "/v1/ack", "{\"seq\":" + std::to_string(seqs[0]) + "}");
  EXPECT_EQ(status, 200) << body;
  EXPECT_LT(s.pending(), pendingBefore);
  EXPECT_EQ(messageRecords(s), (Records{{seqs[1], "OWN1"}}));
  EXPECT_EQ(s.stop(), 0);
}

TEST(RecvService, AFailedPushGetsNoAnswerAndTheRedeliveryComesFromTheBuffer) {
  test::RecvService s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLoggedIn(0));
  ASSERT_TRUE(s.server->waitForPreKeyUploads(1));
  fake::FakePeer peer(jid("5550003:1@s.whatsapp.net"));
  fake::PeerLink link(*s.server, peer, s.self);

  ASSERT_TRUE(s.failPushes(true));
  ASSERT_TRUE(link.sendText("A1", "stored at last"));
  settle(s, link, "S1");
  EXPECT_EQ(test::countSent(*s.server, "receipt", "A1"), 0u) << "the record was not stored";
  EXPECT_EQ(test::countSent(*s.server, "ack", "A1"), 0u);
  EXPECT_TRUE(messageIDs(s).empty());

  // The decryption committed the session's step with the plaintext: decrypting the same bytes
  // again would fail (their message key is spent), so a record now can only come from the buffer.
  ASSERT_TRUE(s.failPushes(false));
  ASSERT_TRUE(link.redeliver("A1"));
  ASSERT_TRUE(s.server->waitUntil([&] { return test::countSent(*s.server, "receipt", "A1") >= 1; }));
  EXPECT_EQ(test::countSent(*s.server, "receipt", "A1", "inactive"), 1u);
  EXPECT_EQ(messageIDs(s), std::vector<std::string>{"A1"});

  // A third delivery is answered again and adds nothing.
  ASSERT_TRUE(link.redeliver("A1"));
  ASSERT_TRUE(s.server->waitUntil([&] { return test::countSent(*s.server, "receipt", "A1") >= 2; }));
  settle(s, link, "S2");
  EXPECT_EQ(test::countSent(*s.server, "receipt", "A1"), 2u);
  EXPECT_EQ(messageIDs(s), std::vector<std::string>{"A1"});
  EXPECT_EQ(s.stop(), 0);
}

// Replies (each quoting a message, whose sender the service names) from a new contact with a
// push name: the name is stored by a task of its own while the next messages are handled, and
// neither waits for the other. Each reply reaches the stream at once, and the name is stored.
TEST(RecvService, RepliesFromANewContactWithAPushNameComeAtOnceAndTheNameIsStored) {
  test::RecvService s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLoggedIn(0));
  ASSERT_TRUE(s.server->waitForPreKeyUploads(1));
  fake::FakePeer peer(jid("5550021:1@s.whatsapp.net"));
  fake::PeerLink link(*s.server, peer, s.self);
  {
    test::EventStream st(s.port, 0);
    ASSERT_TRUE(st.ok());
    for (int i = 1; i <= 4; ++i) {
      WAWebProtobufsE2E::Message m;
      auto* ext = m.mutable_extendedtextmessage();
      ext->set_text("reply " + std::to_string(i));
      auto* quoted = ext->mutable_contextinfo();
      quoted->set_stanzaid("Q" + std::to_string(i));
      quoted->set_participant("5550022@s.whatsapp.net");
      quoted->mutable_quotedmessage()->set_conversation("earlier");
      const std::string id = "R" + std::to_string(i);
      const auto began = std::chrono::steady_clock::now();
      ASSERT_TRUE(link.sendPlaintext(id, pv::toBytes(m.SerializeAsString()), {{"notify", "Bea"}}));
      auto rec = st.nextOf("message");
      ASSERT_TRUE(rec) << id;
      const auto took = std::chrono::steady_clock::now() - began;
      EXPECT_NE(rec->data.find("\"id\":\"" + id + "\""), std::string::npos) << rec->data;
      EXPECT_LT(took, std::chrono::seconds(1)) << id << " waited for the push name's store";
    }
  }
  ASSERT_EQ(s.stop(), 0);
  auto db = openDB(s.dir.path() + "/wa.db", test::kRigDBKey);
  ASSERT_TRUE(db) << db.error().message();
  auto row = (*db)->queryRow(tandri::Context::background(), "SELECT push_name FROM tandri_contacts WHERE their_jid=?1",
                             {std::string("5550021@s.whatsapp.net")});
  ASSERT_TRUE(row && *row) << "the push name is stored";
  std::string name;
  ASSERT_TRUE((*row)->scan(name));
  EXPECT_EQ(name, "Bea");
  (*db)->close();
}

}  // namespace
}  // namespace pv::wa
