// Incoming receipts to Receipt events and their acks, and the answers to retry receipts through
// the sending road's seams (a recording fake stands in for the ring and the re-encryption).
#include "tandri/tests/recv_fixture.hpp"

#include "tandri/prekeys.hpp"

namespace tandri::recvtest {
namespace {

using testing::groupedReceiptStanza;
using testing::receiptStanza;

TEST_F(RecvTest, ReceiptKindsToEvents) {
  connect();
  FakePeer peer(jid("5550010:2@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  struct Row {
    std::string type;
    std::vector<std::string> ids;
  } rows[] = {{"", {"R1"}}, {"read", {"R2", "R2b", "R2c"}}, {"played", {"R3"}}, {"read-self", {"R4"}}};
  for (auto& row : rows) ASSERT_TRUE(link.send(receiptStanza(peer.jid(), row.ids, row.type)));
  ASSERT_TRUE(waitSent("ack", "R4", 1));
  auto got = events->of<events::Receipt>();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i]->Type.value, rows[i].type);
    EXPECT_EQ(got[i]->MessageIDs, rows[i].ids);
    EXPECT_EQ(got[i]->Sender, peer.jid());
    EXPECT_EQ(got[i]->Chat, peer.jid().ToNonAD());
    auto ack = sent("ack", rows[i].ids[0]).at(0);
    EXPECT_EQ(attr(ack, "class"), "receipt");
    EXPECT_EQ(attr(ack, "type"), rows[i].type) << "a receipt's ack copies its type";
  }
}

TEST_F(RecvTest, GroupedReceiptOneEventPerUser) {
  connect();
  FakePeer peer(jid("5550011:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  JID group = jid("120363000000000011@g.us");
  JID a = jid("5550012@s.whatsapp.net"), b = jid("5550013@s.whatsapp.net");
  Node r = groupedReceiptStanza(group, {{"K1", {{a, 100, "delivery"}, {b, 101, "read"}}}, {"K2", {{a, 102, ""}, {b, 103, ""}}, "message_id"}},
                                "played");
  // A user without "jid" loses only its own event.
  auto& second = std::get<NodeList>(std::get<NodeList>(r.Content)[1].Content);
  second.push_back(Node{"user", AttrMap{{"t", "104"}}, {}});
  r.Attrs->set("id", std::string("GR"));
  ASSERT_TRUE(link.send(r));
  ASSERT_TRUE(waitSent("ack", "GR", 1));
  auto got = events->of<events::Receipt>();
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    std::string id;
    JID sender;
    std::string type;
    int64_t t;
  } want[] = {{"K1", a, "played", 100}, {"K1", b, "read", 101}, {"K2", a, "played", 102}, {"K2", b, "played", 103}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i]->MessageIDs, std::vector<std::string>{want[i].id}) << i;
    EXPECT_EQ(got[i]->Sender, want[i].sender) << i;
    EXPECT_EQ(got[i]->Type.value, want[i].type) << i;
    EXPECT_EQ(got[i]->Timestamp, TimePoint(std::chrono::seconds(want[i].t))) << i;
    EXPECT_EQ(got[i]->Chat, group);
  }
  EXPECT_EQ(log->count("Failed to parse user node"), 1u);
}

TEST_F(RecvTest, UnparsableReceiptsAreAckedWith487AndFailedHandlersNotAtAll) {
  connect();
  FakePeer peer(jid("5550014:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  Node noT = receiptStanza(peer.jid(), {"P1"}, "read");
  noT.Attrs->erase("t");
  Node groupWithoutParticipants{"receipt", AttrMap{{"from", jid("120363000000000012@g.us")}, {"id", "P2"}, {"t", "5"}}, {}};
  // Ids that the service's routes refuse, as the receipt's own or in its list: the stream never
  // hands them on.
  Node spaceInID = receiptStanza(peer.jid(), {"P 4"}, "read");
  Node longListItem = receiptStanza(peer.jid(), {"P5", std::string(129, 'L')}, "read");
  Node groupedSpaceInKey =
      groupedReceiptStanza(jid("120363000000000013@g.us"), {{"G 6", {{peer.jid(), 5, ""}}}}, "read");
  groupedSpaceInKey.Attrs->set("id", std::string("P6"));
  for (const Node* n : {&noT, &groupWithoutParticipants, &spaceInID, &longListItem, &groupedSpaceInKey})
    ASSERT_TRUE(link.send(*n));
  for (const char* id : {"P1", "P2", "P 4", "P5", "P6"}) {
    ASSERT_TRUE(waitSent("ack", id, 1)) << id;
    auto ack = sent("ack", id).at(0);
    EXPECT_EQ(attr(ack, "error"), "487") << id;
    EXPECT_EQ(attr(ack, "class"), "receipt") << id;
  }
  EXPECT_EQ(log->count("missing <participants> element in grouped receipt"), 1u);
  EXPECT_EQ(log->count("receipt from " + peer.jid().toString() + ": id has a byte that is not printable ASCII"), 1u);
  EXPECT_EQ(log->count("receipt from " + peer.jid().toString() + ": id over 128 bytes"), 1u);
  EXPECT_EQ(log->count("receipt from 120363000000000013@g.us: id has a byte that is not printable ASCII"), 1u);
  EXPECT_TRUE(events->of<events::Receipt>().empty());

  cli->AddEventHandlerWithSuccessStatus([](const events::EventPtr& e) { return e->kind() != events::Kind::Receipt; });
  ASSERT_TRUE(link.send(receiptStanza(peer.jid(), {"P3"}, "read")));
  settle(link);
  EXPECT_TRUE(sent("ack", "P3").empty()) << "a receipt whose handler failed is left for redelivery";
}

// The ack of a message sent to one of the known bots names the bot by its phone-number address
// from the bot table; every other "recipient" is copied as it came.
TEST_F(RecvTest, AckNamesAKnownBotByItsPhoneNumber) {
  connect();
  const JID from = jid("5550014:1@s.whatsapp.net");
  struct Case {
    const char* name;
    std::string tag;
    JID recipient;
    std::string want;
  } cases[] = {
      {"a known bot", "message", jid("867051314767696@bot"), "13135550002@s.whatsapp.net"},
      {"another known bot", "message", jid("491811473512352@bot"), "13165550064@s.whatsapp.net"},
      {"a bot the table does not know", "message", jid("111111111111111@bot"), "111111111111111@bot"},
      // Not the table's key, so copied; the node format writes a bot address as user and
      // server only, so the device does not reach the wire.
      {"a bot address with a device", "message", jid("867051314767696:1@bot"), "867051314767696@bot"},
      {"not a message", "receipt", jid("867051314767696@bot"), "867051314767696@bot"},
      {"not a bot", "message", jid("4915550001@s.whatsapp.net"), "4915550001@s.whatsapp.net"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "BOTACK" + std::to_string(++n);
    cli->sendAck(bg, Node{c.tag, AttrMap{{"id", id}, {"from", from}, {"recipient", c.recipient}, {"type", "text"}}, {}},
                 0);
    ASSERT_TRUE(waitSent("ack", id, 1));
    Node ack = sent("ack", id).at(0);
    EXPECT_EQ(attr(ack, "recipient"), c.want);
    EXPECT_EQ(attr(ack, "class"), c.tag);
    EXPECT_EQ(attr(ack, "to"), from.toString());
  }
}

// The ring and the re-encryption stand behind RecvHooks; this fake records what reaches them.
struct FakeSendingRoad {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, RecentMessage> ring;
  std::vector<RetryResend> resends;
  void put(const JID& chat, const std::string& id, const std::string& text, std::vector<JID> recipients = {}) {
    auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
    msg->set_conversation(text);
    std::lock_guard l(m);
    ring[{chat.toString(), id}] = RecentMessage{msg, nullptr, std::move(recipients)};
  }
  void install(Client& cli) {
    cli.RecvHooks.getRecentMessage = [this](const JID& chat, const std::string& id) {
      std::lock_guard l(m);
      auto it = ring.find({chat.toString(), id});
      return it == ring.end() ? RecentMessage{} : it->second;
    };
    cli.RecvHooks.resendForRetry = [this](const Context&, const RetryResend& r) {
      std::lock_guard l(m);
      resends.push_back(r);
      return pv::Status{};
    };
  }
  size_t count() {
    std::lock_guard l(m);
    return resends.size();
  }
};

Node retryReceipt(const JID& from, const std::string& id, int count, std::map<std::string, std::string> extra = {}) {
  Node r = receiptStanza(from, {id}, "retry", std::move(extra));
  r.Content = NodeList{Node{"retry", AttrMap{{"id", id}, {"t", "1700000000"}, {"count", std::to_string(count)}, {"v", "1"}}, {}},
                       Node{"registration", std::nullopt, Blob(pv::Bytes{0, 0, 1, 2})}};
  return r;
}

TEST_F(RecvTest, RetryReceiptsAnsweredOnlyForRecipients) {
  FakeSendingRoad road;
  road.install(*cli);
  connect();
  FakePeer peer(jid("5550020:3@s.whatsapp.net"));
  peer.publishBundle(*server);
  PeerLink link(*server, peer, self);
  JID chat = peer.jid().ToNonAD();
  road.put(chat, "S1", "hello");

  // The peer's device asks with its keys: the bundle travels to the resend; no fetch.
  Node withKeys = retryReceipt(peer.jid(), "S1", 1);
  PreKey one = NewPreKey(77);
  PreKey signedKey = device->IdentityKey.CreateSignedPreKey(9);
  std::get<NodeList>(withKeys.Content)
      .push_back(Node{"keys", std::nullopt,
                      NodeList{Node{"type", std::nullopt, Blob(pv::Bytes{5})},
                               Node{"identity", std::nullopt, Blob(pv::Bytes(32, 3))}, preKeyToNode(one), preKeyToNode(signedKey)}});
  ASSERT_TRUE(link.send(withKeys));
  ASSERT_TRUE(waitSent("ack", "S1", 1));
  ASSERT_EQ(road.count(), 1u);
  {
    const RetryResend& r = road.resends[0];
    EXPECT_EQ(r.messageID, "S1");
    EXPECT_EQ(r.retryCount, 1);
    EXPECT_EQ(r.target, peer.jid());
    EXPECT_EQ(r.timestamp, TimePoint(std::chrono::seconds(1700000000)));
    ASSERT_TRUE(r.bundle);
    EXPECT_EQ(r.bundle->PreKeyID, 77u);
    EXPECT_EQ(r.message.wa->conversation(), "hello");
  }

  // In a group, only members the message went to are answered; a member's resend carries the
  // own sender key. Without a recorded list nobody in a group is.
  JID group = jid("120363000000000021@g.us");
  road.put(group, "S2", "members only", {peer.jid().ToNonAD(), self.ToNonAD()});
  road.put(group, "S3", "no list");
  FakePeer stranger(jid("5550099:1@s.whatsapp.net"));
  auto groupRetry = [&](const FakePeer& from, const std::string& id, const std::string& stanzaID) {
    Node r = retryReceipt(group, id, 1, {{"participant", from.jid().toString()}});
    r.Attrs->set("id", stanzaID);
    return r;
  };
  ASSERT_TRUE(link.send(groupRetry(stranger, "S2", "S2-stranger")));
  ASSERT_TRUE(link.send(groupRetry(peer, "S3", "S3-member")));
  ASSERT_TRUE(link.send(groupRetry(peer, "S2", "S2-member")));
  ASSERT_TRUE(waitSent("ack", "S2-member", 1));
  EXPECT_TRUE(waitSent("ack", "S2-stranger", 1)) << "a refused request is still acknowledged";
  EXPECT_EQ(log->count("which was not sent to that user"), 2u);
  ASSERT_EQ(road.count(), 2u);
  {
    const RetryResend& r = road.resends[1];
    EXPECT_EQ(r.messageID, "S2");
    EXPECT_TRUE(r.receipt->IsGroup);
    ASSERT_TRUE(r.message.wa->has_senderkeydistributionmessage());
    EXPECT_EQ(r.message.wa->senderkeydistributionmessage().groupid(), group.toString());
    EXPECT_FALSE(r.message.wa->senderkeydistributionmessage().axolotlsenderkeydistributionmessage().empty());
    EXPECT_EQ(r.message.wa->conversation(), "members only");
  }

  // Unknown message: logged, acked, reported as a Receipt of type retry.
  ASSERT_TRUE(link.send(retryReceipt(peer.jid(), "NOPE", 1)));
  ASSERT_TRUE(waitSent("ack", "NOPE", 1));
  EXPECT_EQ(log->count("couldn't find message NOPE"), 1u);
  settle(link);  // the retry receipt's event follows its ack
  size_t retryEvents = 0;
  for (auto& r : events->of<events::Receipt>()) retryEvents += r->Type == ReceiptTypeRetry;
  EXPECT_EQ(retryEvents, 5u);
}

// Ten requests of one device for one message: nine answered; another device of the same user
// still is. A request of the user's own other device gets the message as a device-sent one.
TEST_F(RecvTest, RetryCounterPerDeviceAndOwnDevices) {
  FakeSendingRoad road;
  road.install(*cli);
  connect();
  FakePeer peer(jid("5550021:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  JID chat = peer.jid().ToNonAD();
  road.put(chat, "T1", "again and again");
  // Sessions exist after one message from the peer, so no pre-keys are fetched for count 1.
  ASSERT_TRUE(link.sendText("IN1", "hi"));
  ASSERT_TRUE(waitSent("receipt", "IN1", 1));
  for (int i = 0; i < 10; ++i) {
    Node r = retryReceipt(peer.jid(), "T1", 1);
    r.Attrs->set("id", "T1-" + std::to_string(i));
    std::get<NodeList>(r.Content)[0].Attrs->set("id", std::string("T1"));
    ASSERT_TRUE(link.send(r));
  }
  ASSERT_TRUE(waitSent("ack", "T1-9", 1));
  EXPECT_EQ(road.count(), 9u);
  EXPECT_EQ(log->count("internal retry counter is 10"), 1u);

  // No session with that device: its keys are fetched from the server first.
  FakePeer own(jid("1234567890:8@s.whatsapp.net"));
  own.publishBundle(*server);
  PeerLink ownLink(*server, own, self);
  ASSERT_TRUE(ownLink.send(retryReceipt(own.jid(), "T1", 1, {{"recipient", chat.toString()}})));
  ASSERT_TRUE(server->waitUntil([&] { return road.count() == 10; }));
  const RetryResend& r = road.resends.back();
  // The own phone number has a LID (from the login): the session moves there and the
  // resend goes to the LID of the same device.
  JID ownLID = device->GetLID();
  ASSERT_FALSE(ownLID.isEmpty());
  ownLID.Device = 8;
  EXPECT_EQ(r.target, ownLID);
  ASSERT_TRUE(r.bundle);
  EXPECT_EQ(r.bundle->RegistrationID, own.registrationID());
  ASSERT_TRUE(r.message.wa->has_devicesentmessage());
  EXPECT_EQ(r.message.wa->devicesentmessage().destinationjid(), chat.toString());
  EXPECT_EQ(r.message.wa->devicesentmessage().message().conversation(), "again and again");
}

TEST_F(RecvTest, MarkReadStanzas) {
  connect();
  JID group = jid("120363000000000013@g.us");
  JID sender = jid("5550030:4@s.whatsapp.net");
  TimePoint t{std::chrono::seconds(1700000001)};
  ASSERT_TRUE(cli->MarkRead(bg, {"A", "B", "C"}, t, group, sender));
  ASSERT_TRUE(cli->MarkRead(bg, {"D"}, t, sender.ToNonAD(), sender, {ReceiptTypePlayed}));
  ASSERT_TRUE(cli->MarkRead(bg, {"E"}, t, jid("123@newsletter"), JID{}));
  EXPECT_FALSE(cli->MarkRead(bg, {}, t, group, sender));
  EXPECT_FALSE(cli->MarkRead(bg, {"F"}, t, group, sender, {ReceiptTypeRead, ReceiptTypePlayed}));
  ASSERT_TRUE(waitSent("receipt", "E", 1));
  Node a = sent("receipt", "A").at(0);
  EXPECT_EQ(attr(a, "type"), "read");
  EXPECT_EQ(attr(a, "participant"), "5550030@s.whatsapp.net");
  EXPECT_EQ(attr(a, "t"), "1700000001");
  auto items = a.GetChildByTag({"list"}).GetChildren();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(attr(items[1], "id"), "C");
  Node d = sent("receipt", "D").at(0);
  EXPECT_EQ(attr(d, "type"), "played");
  EXPECT_EQ(attr(d, "participant"), "") << "no participant in a one-to-one chat";
  EXPECT_EQ(attr(sent("receipt", "E").at(0), "type"), "read-self");

  // Read receipts switched off: "read" becomes "read-self", "played" stays.
  cli->RecvHooks.readReceiptsPrivacy = [](const Context&) { return std::string("none"); };
  ASSERT_TRUE(cli->MarkRead(bg, {"G"}, t, sender.ToNonAD(), JID{}));
  ASSERT_TRUE(cli->MarkRead(bg, {"H"}, t, sender.ToNonAD(), JID{}, {ReceiptTypePlayed}));
  ASSERT_TRUE(waitSent("receipt", "H", 1));
  EXPECT_EQ(attr(sent("receipt", "G").at(0), "type"), "read-self");
  EXPECT_EQ(attr(sent("receipt", "H").at(0), "type"), "played");
}

}  // namespace
}  // namespace tandri::recvtest
