// Content version 3 (Messenger and Instagram envelopes) through the receiving road: each row one
// stanza from the fake peer, with the event it gives and the answer the server gets.
#include "tandri/tests/recv_fixture.hpp"

#include "tandri/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "tandri/proto/waMsgApplication/WAMsgApplication.pb.h"
#include "tandri/proto/waMsgTransport/WAMsgTransport.pb.h"

namespace tandri::recvtest {
namespace {

// Builds nested protobuf envelopes, sends them encrypted from a fake peer and checks the client's
// event, answer and warning for each. The helpers work from the inside out: an application is
// serialized, becomes the payload of a transport, and those bytes are what the peer encrypts. The
// rows share one connection, session and event list, so each row compares event counts with the
// count before it, and the checks after the loop depend on the row order.
std::string encoded(const google::protobuf::Message& m) { return m.SerializeAsString(); }

pv::Bytes bytesOf(const std::string& s) { return pv::Bytes(s.begin(), s.end()); }

// A transport whose application payload is `app` at `appVersion`.
std::string transportOf(const std::string& app, int appVersion) {
  WAMsgTransport::MessageTransport t;
  auto* ap = t.mutable_payload()->mutable_applicationpayload();
  ap->set_payload(app);
  ap->set_version(appVersion);
  return encoded(t);
}

std::string consumerApp(const std::string& text, int consumerVersion) {
  WAConsumerApplication::ConsumerApplication c;
  c.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  WAMsgApplication::MessageApplication app;
  auto* sub = app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage();
  // The inner message travels as serialized bytes with its own version, separate from the one
  // transportOf sets, so the table can make either unsupported alone.
  sub->set_payload(encoded(c));
  sub->set_version(consumerVersion);
  return encoded(app);
}

std::string paymentApp() {
  WAMsgApplication::MessageApplication app;
  auto* sub = app.mutable_payload()->mutable_subprotocol()->mutable_paymentmessage();
  // These bytes are never parsed by the test, which expects the event to carry the SubProtocol
  // itself.
  sub->set_payload("opaque");
  sub->set_version(9);
  return encoded(app);
}

TEST_F(RecvTest, MessengerEnvelopeTable) {
  connect();
  FakePeer peer(jid("5550050:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  ASSERT_TRUE(link.ensureSession());
  struct Row {
    const char* name;
    std::string plaintext;
    bool wantEvent;
    // Empty means a receipt is expected, even where no event is, as in the last row.
    std::string wantWarning;  // for the undecodable rows (ack 491)
  } rows[] = {
      {"consumer message", transportOf(consumerApp("hi there", 1), 2), true, ""},
      {"payment carried raw", transportOf(paymentApp(), 2), true, ""},
      {"consumer at version 2", transportOf(consumerApp("x", 2), 2), false, "unsupported subprotocol version 2"},
      {"application version 4", transportOf(consumerApp("x", 1), 4), false, "unsupported subprotocol version 4 in MessageTransport"},
      {"not a transport", std::string("\xff\xff\xff", 3), false, "failed to unmarshal transport"},
      {"transport without payload", encoded(WAMsgTransport::MessageTransport{}), false, ""},
  };
  int i = 0;
  for (auto& row : rows) {
    // Each row gets its own id, FB1 to FB6, so the lookups below find only its answer.
    std::string id = "FB" + std::to_string(++i);
    auto part = peer.encrypt(self, bytesOf(row.plaintext), /*pad=*/false);
    ASSERT_TRUE(part) << row.name;
    size_t before = events->of<events::FBMessage>().size();
    ASSERT_TRUE(link.send(testing::messageStanza(peer.jid(), id, {testing::encNode(*part, 3)})));
    // Waiting for either answer lets a wrong kind fail at the checks below instead of running into
    // the timeout.
    ASSERT_TRUE(server->waitUntil([&] { return !sent("receipt", id).empty() || !sent("ack", id).empty(); })) << row.name;
    if (row.wantWarning.empty()) {
      EXPECT_EQ(sent("receipt", id).size(), 1u) << row.name;
    } else {
      ASSERT_EQ(sent("ack", id).size(), 1u) << row.name;
      EXPECT_EQ(attr(sent("ack", id)[0], "error"), "491") << row.name;
      // The log spans all rows, but no row's warning text contains another's, so an earlier row
      // cannot satisfy this.
      EXPECT_GE(log->count(row.wantWarning), 1u) << row.name;
    }
    EXPECT_EQ(events->of<events::FBMessage>().size(), before + (row.wantEvent ? 1 : 0)) << row.name;
  }
  auto fb = events->of<events::FBMessage>();
  ASSERT_EQ(fb.size(), 2u);
  // The first row's event; the cast gives null for another message type, so the assertion must
  // precede the dereference.
  auto* consumer = dynamic_cast<const WAConsumerApplication::ConsumerApplication*>(fb[0]->Message.get());
  ASSERT_TRUE(consumer);
  EXPECT_EQ(consumer->payload().content().messagetext().text(), "hi there");
  EXPECT_TRUE(fb[0]->Transport);
  EXPECT_TRUE(fb[0]->FBApplication);
  auto* raw = dynamic_cast<const WACommon::SubProtocol*>(fb[1]->Message.get());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->version(), 9);
  EXPECT_TRUE(events->of<events::Message>().empty());
}

}  // namespace
}  // namespace tandri::recvtest
