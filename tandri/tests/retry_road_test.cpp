// What a sender controls on the road of retry receipts, against the loopback server and a real
// store: the count its stanza claims, the message ids it picks (which any other sender may pick
// too) and how many retries it provokes, none of which may make the client overflow, make
// pre-keys without end, or take another sender's retries or phone request away.
#include "tandri/retry_prekeys.hpp"
#include "tandri/tests/recv_fixture.hpp"

#include <climits>

namespace tandri::recvtest {
namespace {

Node garbageFrom(const JID& from, const std::string& id, std::optional<int> count = std::nullopt) {
  return testing::messageStanza(from, id, {testing::encNode({"msg", testing::garbageCiphertext()}, 2, count)});
}

std::vector<Node> receiptsTo(const std::vector<Node>& receipts, const JID& to) {
  std::vector<Node> out;
  for (const Node& r : receipts) {
    if (attr(r, "to") == to.toString()) out.push_back(r);
  }
  return out;
}

int64_t retryCountOf(const Node& receipt) {
  return receipt.GetChildByTag({"retry"}).AttrGetter().OptionalInt("count");
}

// The sender's "count" continues this client's count only within the range it could have
// reached: at 4 or more the exchange is over, however large the number (2147483647 + 1 was a
// signed overflow that wrapped and never stopped).
TEST_F(RecvTest, SendersCountIsRangeCheckedBeforeItIsContinued) {
  connect();
  FakePeer peer(jid("5550060:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  struct Row {
    std::string id;
    std::optional<int> count;
    int64_t firstReceipt;  // 0: none
  } rows[] = {
      {"C0", std::nullopt, 1}, {"C1", 1, 2}, {"C3", 3, 4}, {"C4", 4, 0}, {"CMAX", INT_MAX, 0}, {"CNEG", -7, 1},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(link.send(garbageFrom(peer.jid(), row.id, row.count))) << row.id;
    ASSERT_TRUE(waitSent("ack", row.id, 1)) << row.id;
    auto r = sent("receipt", row.id);
    if (row.firstReceipt == 0) {
      EXPECT_TRUE(r.empty()) << row.id;
    } else {
      ASSERT_EQ(r.size(), 1u) << row.id;
      EXPECT_EQ(retryCountOf(r[0]), row.firstReceipt) << row.id;
    }
  }
  // Further deliveries of the largest count stay unanswered.
  for (int delivery = 2; delivery <= 20; ++delivery) ASSERT_TRUE(link.redeliver("CMAX"));
  ASSERT_TRUE(waitSent("ack", "CMAX", 20));
  EXPECT_TRUE(sent("receipt", "CMAX").empty());
}

// A group member sees every message id: four failures of its own message X must not leave the
// other member's message X without its retry receipts.
TEST_F(RecvTest, OneSendersRetriesLeaveAnothersAlone) {
  connect();
  const JID group = jid("120363000000000077@g.us");
  FakePeer mallory(jid("5550061:1@s.whatsapp.net")), alice(jid("5550062:3@s.whatsapp.net"));
  PeerLink link(*server, mallory, self);
  auto fromMember = [&](const JID& member) {
    return testing::groupMessageStanza(group, member, "X", {testing::encNode({"msg", testing::garbageCiphertext()})});
  };
  ASSERT_TRUE(link.send(fromMember(mallory.jid())));
  for (int delivery = 2; delivery <= 5; ++delivery) ASSERT_TRUE(link.redeliver("X"));
  ASSERT_TRUE(waitSent("ack", "X", 5));
  EXPECT_EQ(receiptsTo(sent("receipt", "X"), group).size(), 4u);
  for (int delivery = 1; delivery <= 2; ++delivery) ASSERT_TRUE(link.send(fromMember(alice.jid())));
  ASSERT_TRUE(waitSent("ack", "X", 7));
  std::vector<int64_t> alices;
  for (const Node& r : sent("receipt", "X")) {
    if (attr(r, "participant") == alice.jid().toString()) alices.push_back(retryCountOf(r));
  }
  EXPECT_EQ(alices, (std::vector<int64_t>{1, 2}));
}

// A message of one sender decrypting does not cancel the delayed request to the phone for
// another sender's message of the same id.
TEST_F(RecvTest, AnothersDecryptionLeavesThePhoneRequestWaiting) {
  struct Request {
    JID chat, sender;
    std::string id;
  };
  std::mutex m;
  std::vector<Request> requests;
  ClientSettings s;
  s.requestFromPhoneDelay = 300ms;
  cli = Client::NewClient(device, log, s);
  cli->AutomaticMessageRerequestFromPhone = true;
  cli->RecvHooks.requestFromPhone = [&](const Context&, const JID& chat, const JID& sender, const std::string& id) {
    std::lock_guard l(m);
    requests.push_back({chat, sender, id});
    return pv::Status{};
  };
  connect();
  FakePeer mallory(jid("5550063:1@s.whatsapp.net")), alice(jid("5550064:1@s.whatsapp.net"));
  PeerLink malloryLink(*server, mallory, self), aliceLink(*server, alice, self);
  ASSERT_TRUE(aliceLink.send(garbageFrom(alice.jid(), "P1")));
  ASSERT_TRUE(waitSent("receipt", "P1", 1));
  ASSERT_TRUE(malloryLink.sendText("P1", "the same id, decrypting"));
  ASSERT_TRUE(log->waitCount("Requested message P1 from phone", 1, 5s)) << log->dump();
  cli->Disconnect();
  std::lock_guard l(m);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sender, alice.jid());
  EXPECT_EQ(log->count("Cancelled delayed request for message P1"), 0u);
}

int64_t preKeyRows(sqldb::DB& db, const Context& ctx) {
  auto row = db.queryRow(ctx, "SELECT COUNT(*) FROM tandri_pre_keys");
  int64_t n = -1;
  if (row && *row) (void)(*row)->scan(n);
  return n;
}

pv::Bytes keyIDOf(const Node& receipt) {
  const Node& key = receipt.GetChildByTag({"keys", "key"});
  return std::get<Blob>(key.GetChildByTag({"id"}).Content).toBytes();
}

// count="1" makes every first receipt one with keys; a flood of such messages from one device
// hands it the same unused pre-key each time instead of a new row per message.
TEST_F(RecvTest, CountOneFloodMakesOnePreKey) {
  connect();
  FakePeer peer(jid("5550065:2@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  const int64_t before = preKeyRows(*db.db, bg);
  ASSERT_GT(before, 0);
  constexpr int Messages = 300;
  for (int i = 0; i < Messages; ++i) ASSERT_TRUE(link.send(garbageFrom(peer.jid(), "K" + std::to_string(i), 1)));
  ASSERT_TRUE(waitSent("ack", "K" + std::to_string(Messages - 1), 1));
  settle(link);
  EXPECT_EQ(preKeyRows(*db.db, bg), before + 1);
  const pv::Bytes first = keyIDOf(sent("receipt", "K0").at(0));
  for (int i = 1; i < Messages; ++i) {
    auto r = sent("receipt", "K" + std::to_string(i));
    ASSERT_EQ(r.size(), 1u) << i;
    ASSERT_EQ(keyIDOf(r[0]), first) << i;
  }
}

// The table against a real store: a used key (removed from the store) is replaced; past the cap
// the oldest device's key goes from the store as well.
TEST_F(RecvTest, RetryPreKeysReplaceUsedKeysAndDropTheOldest) {
  RetryPreKeys keys(2);
  store::PreKeyStore& st = *device->PreKeys;
  const int64_t before = preKeyRows(*db.db, bg);
  auto a = keys.get(bg, st, "a:1@s.whatsapp.net");
  ASSERT_TRUE(a);
  EXPECT_EQ(keys.get(bg, st, "a:1@s.whatsapp.net").value().KeyID, a->KeyID);
  ASSERT_TRUE(st.RemovePreKey(bg, a->KeyID));  // the peer used it
  auto a2 = keys.get(bg, st, "a:1@s.whatsapp.net");
  ASSERT_TRUE(a2);
  EXPECT_NE(a2->Pub, a->Pub) << "a new key";
  auto b = keys.get(bg, st, "b:1@s.whatsapp.net");
  ASSERT_TRUE(b);
  EXPECT_EQ(preKeyRows(*db.db, bg), before + 2);
  auto c = keys.get(bg, st, "c:1@s.whatsapp.net");  // "a" goes
  ASSERT_TRUE(c);
  EXPECT_EQ(preKeyRows(*db.db, bg), before + 2);
  EXPECT_FALSE(st.GetPreKey(bg, a2->KeyID).value().has_value());
  EXPECT_EQ(keys.get(bg, st, "b:1@s.whatsapp.net").value().KeyID, b->KeyID);
  EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
}  // namespace tandri::recvtest
