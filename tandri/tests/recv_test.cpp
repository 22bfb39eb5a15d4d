// The receiving road against the loopback server and a fake peer: decryption into events and
// exactly one answer per stanza, the failure answers (retry receipts, error acks), and the
// decrypted-event buffer across a failed handler and redeliveries.
#include "tandri/tests/recv_fixture.hpp"

namespace tandri::recvtest {
namespace {

// A missing event or content becomes a visible string, so a failed comparison prints it instead of
// the test dereferencing null.
std::string text(const std::shared_ptr<const events::Message>& m) { return m && m->Msg ? m->Msg->conversation() : "<none>"; }

// Walks one session through both ciphertext kinds: the first message sets the session up, the
// client's answer confirms it, and the second message relies on it.
TEST_F(RecvTest, PkmsgThenMsgBecomeMessagesWithOneReceiptEach) {
  connect();
  FakePeer peer(jid("5550001:2@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  auto first = link.sendText("M1", "first");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(attr(first->GetChildByTag({"enc"}), "type"), "pkmsg");
  ASSERT_TRUE(waitSent("receipt", "M1", 1));

  // A Signal sender keeps using pkmsg until it has decrypted something from the other side.
  // Without this answer M2 would be a pkmsg too and the msg path would go untested.
  answerFromClient(peer);
  auto second = link.sendText("M2", "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(attr(second->GetChildByTag({"enc"}), "type"), "msg");
  ASSERT_TRUE(waitSent("receipt", "M2", 1));
  // Gives surplus events, receipts or acks time to show up before the exact counts below.
  settle(link);

  auto msgs = events->of<events::Message>();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(text(msgs[0]), "first");
  EXPECT_EQ(text(msgs[1]), "second");
  EXPECT_EQ(msgs[0]->Info.Sender, peer.jid());
  // Sender keeps the device and Chat drops it: 5550001:2 writes in the chat 5550001.
  EXPECT_EQ(msgs[0]->Info.Chat, peer.jid().ToNonAD());
  EXPECT_FALSE(msgs[0]->Info.IsFromMe);
  for (const char* id : {"M1", "M2"}) {
    auto r = sent("receipt", id);
    ASSERT_EQ(r.size(), 1u) << id;
    EXPECT_EQ(attr(r[0], "type"), "inactive");
    EXPECT_EQ(attr(r[0], "to"), peer.jid().toString());
    EXPECT_TRUE(sent("ack", id).empty()) << "a delivered message is answered by its receipt alone";
  }
}

// The peer here has the user's own number with device 7, so its messages count as sent by the
// user. That changes both the chat they belong to and the type of the receipt.
TEST_F(RecvTest, OwnDevicesMessageGetsSenderReceipt) {
  connect();
  FakePeer own(jid("1234567890:7@s.whatsapp.net"));
  PeerLink link(*server, own, self);
  // For an own message the sender says nothing about the conversation; the recipient attribute
  // supplies Info.Chat.
  ASSERT_TRUE(link.sendText("OWN1", "from my phone", {{"recipient", "5550001@s.whatsapp.net"}}));
  // The stanza type decides the receipt here: the same device gets peer_msg instead of sender.
  ASSERT_TRUE(link.sendText("OWN2", "peer", {{"type", "peer_msg"}}));
  ASSERT_TRUE(waitSent("receipt", "OWN2", 1));
  auto m = events->wait<events::Message>();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Info.IsFromMe);
  EXPECT_EQ(m->Info.Chat, jid("5550001@s.whatsapp.net"));
  EXPECT_EQ(attr(sent("receipt", "OWN1").at(0), "type"), "sender");
  EXPECT_EQ(attr(sent("receipt", "OWN2").at(0), "type"), "peer_msg");
}

// The answers that are an ack with an error code, one stanza per row.
TEST_F(RecvTest, ErrorAckTable) {
  connect();
  FakePeer peer(jid("5550002:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  // The session comes first so that the 491 row fails at decoding, after a successful decryption,
  // and not earlier for want of a session.
  ASSERT_TRUE(link.ensureSession());
  // No protobuf message can begin like this: 0xff has the continuation bit set, so the four bytes
  // are a varint that never ends. The encryption itself is in order.
  auto undecodable = peer.encrypt(self, pv::Bytes{0xff, 0xff, 0xff, 0xff});
  ASSERT_TRUE(undecodable);
  Node noID = testing::messageStanza(peer.jid(), "X", {testing::encNode({"msg", {1}})});
  // The X is a filler for the helper's id parameter. Overwriting it with monostate leaves the
  // attribute without a value.
  noID.Attrs->set("id", std::monostate{});
  // The id selects which acks to look at, and error is the code that one of them must carry.
  struct Row {
    const char* name;
    Node stanza;
    std::string id;
    std::string error;
  } rows[] = {
      {"unparsable: no id", noID, "", "487"},
      {"no enc child", testing::messageStanza(peer.jid(), "E488", {Node{"other", std::nullopt, {}}}), "E488", "488"},
      {"content that does not decode", testing::messageStanza(peer.jid(), "E491", {testing::encNode(*undecodable)}),
       "E491", "491"},
      // Ids that the service's routes refuse: the stream never hands them out.
      {"id with a space", testing::messageStanza(peer.jid(), "AUDIT PROBE 2", {testing::encNode({"msg", {1}})}),
       "AUDIT PROBE 2", "487"},
      {"id of 129 bytes", testing::messageStanza(peer.jid(), std::string(129, 'L'), {testing::encNode({"msg", {1}})}),
       std::string(129, 'L'), "487"},
  };
  // Rows go one at a time, each waiting for its ack. The search accepts the expected code on any
  // ack with that id, so it does not prove that there is just one.
  for (auto& row : rows) {
    ASSERT_TRUE(link.send(row.stanza)) << row.name;
    ASSERT_TRUE(server->waitUntil([&] {
      for (auto& a : sent("ack", row.id)) {
        if (attr(a, "error") == row.error) return true;
      }
      return false;
    })) << row.name;
    // These failures are final: a retry receipt would ask the sender to encrypt again, which would
    // not mend the stanza.
    EXPECT_TRUE(sent("receipt", row.id).empty()) << row.name;
  }
  auto ack = sent("ack", "E488").at(0);
  EXPECT_EQ(attr(ack, "class"), "message");
  EXPECT_EQ(attr(ack, "to"), peer.jid().toString());
  EXPECT_EQ(attr(ack, "type"), "") << "a message's ack carries no type";
  EXPECT_TRUE(events->of<events::Message>().empty());
  EXPECT_TRUE(events->of<events::UndecryptableMessage>().empty());
  // The warnings name the sender and the broken rule, not the id. The space in the first id counts
  // as not printable, and 129 bytes is one over the limit of 128.
  const std::string from = "message from " + peer.jid().toString() + ": id ";
  EXPECT_EQ(log->count(from + "has a byte that is not printable ASCII", Logger::Level::Warn), 1u);
  EXPECT_EQ(log->count(from + "over 128 bytes", Logger::Level::Warn), 1u);
  // Only these two levels are checked; the test says nothing about what lower levels may log.
  for (auto level : {Logger::Level::Warn, Logger::Level::Error}) {
    EXPECT_EQ(log->count("AUDIT PROBE", level) + log->count(std::string(129, 'L'), level), 0u)
        << "no warning holds the id's bytes";
  }
}

// Garbage: an UndecryptableMessage and a retry receipt per delivery, keys from the second on,
// nothing from the fifth; each delivery is also acked.
TEST_F(RecvTest, GarbageGivesRetryReceiptsUntilTheFifth) {
  connect();
  FakePeer peer(jid("5550003:4@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  ASSERT_TRUE(link.send(testing::messageStanza(peer.jid(), "G1", {testing::encNode({"msg", testing::garbageCiphertext()})})));
  // The first delivery was sent above, so the loop redelivers from the second on.
  for (int delivery = 1; delivery <= 5; ++delivery) {
    if (delivery > 1) {
      ASSERT_TRUE(link.redeliver("G1"));
    }
    // The count is cumulative: delivery 3 waits for the third ack. Waiting each time keeps the
    // failures apart, so that the retry counter rises one by one.
    ASSERT_TRUE(waitSent("ack", "G1", delivery)) << delivery;
  }
  settle(link);
  auto retries = sent("receipt", "G1");
  ASSERT_EQ(retries.size(), 4u) << "the fifth failure is not answered with a retry receipt";
  for (size_t i = 0; i < retries.size(); ++i) {
    const Node& r = retries[i];
    EXPECT_EQ(attr(r, "type"), "retry");
    const Node& retry = r.GetChildByTag({"retry"});
    // The counter starts at 1, so the four receipts carry 1, 2, 3 and 4.
    EXPECT_EQ(retry.AttrGetter().OptionalInt("count"), static_cast<int64_t>(i + 1));
    EXPECT_EQ(attr(retry, "id"), "G1");
    auto reg = r.GetChildByTag({"registration"});
    ASSERT_TRUE(std::holds_alternative<Blob>(reg.Content));
    uint32_t id = device->RegistrationID;
    // The registration id travels as four bytes, highest first: 0x01020304 would be sent as 01 02
    // 03 04.
    EXPECT_EQ(std::get<Blob>(reg.Content).toBytes(), (pv::Bytes{uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)}));
    auto [keys, hasKeys] = r.GetOptionalChildByTag({"keys"});
    EXPECT_EQ(hasKeys, i > 0) << "keys from the second retry on";
    if (hasKeys) {
      EXPECT_EQ(std::get<Blob>(keys->GetChildByTag({"type"}).Content).toBytes(), pv::Bytes{5});
      EXPECT_TRUE(keys->GetOptionalChildByTag({"skey"}).second);
      EXPECT_TRUE(keys->GetOptionalChildByTag({"device-identity"}).second);
    }
  }
  auto u = events->of<events::UndecryptableMessage>();
  EXPECT_EQ(u.size(), 5u);
  // The ciphertext was there but did not decrypt, which is not the same as content that is
  // unavailable.
  EXPECT_FALSE(u.at(0)->IsUnavailable);
  EXPECT_TRUE(events->of<events::Message>().empty());
}

// A group message without the sender's key: unavailable, and the first retry receipt already
// carries keys; then the SKDM arrives and the group text reads.
TEST_F(RecvTest, GroupMessageNeedsTheSenderKey) {
  connect();
  FakePeer peer(jid("5550004:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  JID group = jid("120363000000000009@g.us");
  // Encrypting directly, without sendGroupText, leaves the sender key undelivered: the stanza
  // below holds the group ciphertext alone.
  auto sk = peer.groupEncrypt(group, testing::textMessage("too early"));
  ASSERT_TRUE(sk);
  ASSERT_TRUE(link.send(testing::groupMessageStanza(group, peer.jid(), "GK1", {testing::encNode(*sk)})));
  ASSERT_TRUE(waitSent("receipt", "GK1", 1));
  auto u = events->wait<events::UndecryptableMessage>();
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsUnavailable);
  auto retry = sent("receipt", "GK1").at(0);
  EXPECT_EQ(attr(retry, "type"), "retry");
  // A group has many senders, so the receipt must name the device whose message failed, device
  // number included.
  EXPECT_EQ(attr(retry, "participant"), peer.jid().toString());
  EXPECT_TRUE(retry.GetOptionalChildByTag({"keys"}).second) << Client::logText(retry);

  // This stanza brings the sender key along with the text. Each part becomes a Message event,
  // which is why one stanza accounts for two events and the text is the second.
  auto withKey = link.sendGroupText(group, "GK2", "now with key");
  ASSERT_TRUE(withKey) << withKey.error().message();
  ASSERT_TRUE(waitSent("receipt", "GK2", 1));
  settle(link);
  auto msgs = events->of<events::Message>();
  ASSERT_EQ(msgs.size(), 2u) << "the SKDM carrier and the group text";
  EXPECT_EQ(text(msgs[1]), "now with key");
  EXPECT_TRUE(msgs[1]->Info.IsGroup);
  EXPECT_EQ(msgs[1]->Info.Chat, group);
  EXPECT_EQ(attr(sent("receipt", "GK2").at(0), "type"), "inactive");
}

// At least once: a failing handler leaves the stanza unanswered; the redelivery is served from
// the buffer (the pre-key is spent, a second decryption could not succeed) and answered; a third
// delivery is recognised as processed: answered again, no event.
TEST_F(RecvTest, FailedHandlerRedeliveryComesFromTheBuffer) {
  connect();
  FakePeer peer(jid("5550005:3@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  // Makes the handler fail for the next event only. Nothing resets the flag before the redelivery,
  // which is then expected to succeed.
  failNext->store(true);
  ASSERT_TRUE(link.sendText("B1", "keep me"));
  // The failing handler still records the event, so the failed delivery counts as the first and
  // the redelivery below as the second.
  ASSERT_TRUE(events->wait<events::Message>(1));
  settle(link);
  EXPECT_TRUE(sent("receipt", "B1").empty());
  EXPECT_TRUE(sent("ack", "B1").empty());

  ASSERT_TRUE(link.redeliver("B1"));
  ASSERT_TRUE(waitSent("receipt", "B1", 1));
  auto again = events->wait<events::Message>(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(text(again), "keep me");
  // The log line is the proof that the text came from the buffer; the event alone would look the
  // same after a fresh decryption.
  EXPECT_GE(log->count("Returning previously decrypted plaintext"), 1u);

  // The handler succeeded last time, so this delivery must add a receipt, bringing them to two,
  // while the events stay at two.
  ASSERT_TRUE(link.redeliver("B1"));
  ASSERT_TRUE(waitSent("receipt", "B1", 2));
  settle(link);
  EXPECT_EQ(events->of<events::Message>().size(), 2u) << "no event for an already processed part";
  EXPECT_TRUE(events->of<events::UndecryptableMessage>().empty());
}

// Without the buffer, a failing handler still gets no answer, and the old counter of the
// redelivered ciphertext is skipped and receipted.
TEST_F(RecvTest, WithoutBufferRedeliveryIsOldCounter) {
  // Set before connecting, so that it holds from the first stanza on.
  cli->EnableDecryptedEventBuffer = false;
  connect();
  FakePeer peer(jid("5550006:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  ASSERT_TRUE(link.sendText("C1", "one"));
  ASSERT_TRUE(waitSent("receipt", "C1", 1));
  // Moves the peer on to plain msg ciphertexts, so the redelivered C2 meets an established session
  // whose counter has already passed it.
  answerFromClient(peer);
  ASSERT_TRUE(link.sendText("C2", "two"));
  ASSERT_TRUE(waitSent("receipt", "C2", 1));
  // The message key of C2 was used up by the first delivery and there is no buffered text to fall
  // back on. The client must treat the ciphertext as already seen and answer with a second
  // receipt.
  ASSERT_TRUE(link.redeliver("C2"));
  ASSERT_TRUE(waitSent("receipt", "C2", 2));
  // One event each for C1 and C2; the redelivery adds none.
  EXPECT_EQ(events->of<events::Message>().size(), 2u);
  EXPECT_GE(log->count("Ignoring message C2"), 1u);
}

// The push name of a message reaches the contacts code; "-" is no name.
TEST_F(RecvTest, PushNamesReachTheNameHook) {
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> names;
  };
  // The hook holds its own reference, so the record lives as long as the client can still call it,
  // even after the test body has returned.
  auto seen = std::make_shared<Seen>();
  cli->RecvHooks.pushNameSeen = [seen](const Context&, const MessageInfo& info, const std::string& name) {
    std::lock_guard l(seen->m);
    seen->names.push_back(info.ID + "=" + name);
    seen->cv.notify_all();
  };
  connect();
  FakePeer peer(jid("5550008:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  ASSERT_TRUE(link.sendText("N1", "a", {{"notify", "Ann"}}));
  ASSERT_TRUE(link.sendText("N2", "b", {{"notify", "-"}}));
  ASSERT_TRUE(link.sendText("N3", "c", {{"notify", "Bo"}}));
  std::unique_lock l(seen->m);
  // Waits for two names, not three, because N2 must not reach the hook. Had its "-" been let
  // through, it would stand before N3 in the list and fail the comparison.
  ASSERT_TRUE(seen->cv.wait_for(l, 10s, [&] { return seen->names.size() >= 2; }));
  EXPECT_EQ(seen->names, (std::vector<std::string>{"N1=Ann", "N3=Bo"})) << "in stanza order";
}

// A stateless pre-key message ("state" = "false") decrypts but leaves no session behind.
TEST_F(RecvTest, StatelessPreKeyMessageKeepsNoSession) {
  connect();
  FakePeer peer(jid("5550007:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  // The peer needs a session before it can encrypt directly. The stanza is built by hand because
  // the state mark belongs on the enc node, not on the message.
  ASSERT_TRUE(link.ensureSession());
  auto part = peer.encrypt(self, testing::textMessage("once only"));
  ASSERT_TRUE(part);
  Node enc = testing::encNode(*part);
  enc.Attrs->set("state", std::string("false"));
  ASSERT_TRUE(link.send(testing::messageStanza(peer.jid(), "SL1", {enc})));
  ASSERT_TRUE(waitSent("receipt", "SL1", 1));
  auto m = events->wait<events::Message>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Msg->conversation(), "once only");
  // Sessions are stored per device, so the lookup uses the full address of device 1.
  auto has = device->Sessions->HasSession(bg, peer.jid().signalAddress().toString());
  // Checks first that the store could answer at all; only then does a false mean that no session
  // was kept.
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
}

}  // namespace
}  // namespace tandri::recvtest
