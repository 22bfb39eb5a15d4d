// The receiving road's own rules around failures: a session store that fails leaves the stanza
// unanswered (it comes again) instead of asking the sender for a retry; sessions that cannot
// move to a contact's LID stay usable under its phone number; unavailable content; re-requests
// of undecryptable messages from the user's phone (at once, delayed, cancelled).
#include "tandri/tests/recv_fixture.hpp"

namespace tandri::recvtest {
namespace {

// The device's session store with faults to switch on: the move to a LID, or every read.
class FlakySessions final : public store::SessionStore {
 public:
  // Calls pass through to the wrapped store, so sessions saved before the wrapper is installed can
  // still be read, and writes made through it land in that same store.
  explicit FlakySessions(std::shared_ptr<store::SessionStore> inner) : in_(std::move(inner)) {}
  // Atomic because the test flips them while the client may be using the store from its own
  // threads. Both start off, so installing the wrapper changes nothing by itself.
  std::atomic<bool> failMigrate{false}, failGet{false};
  pv::Status DeleteAllSessions(store::Ctx c, const std::string& p) override { return in_->DeleteAllSessions(c, p); }
  pv::Status DeleteSession(store::Ctx c, const std::string& a) override { return in_->DeleteSession(c, a); }
  pv::Result<std::map<std::string, pv::Bytes>> GetManySessions(store::Ctx c, const std::vector<std::string>& a) override {
    return in_->GetManySessions(c, a);
  }
  // failGet affects this single read alone; GetManySessions and HasSession still reach the wrapped
  // store.
  pv::Result<pv::Bytes> GetSession(store::Ctx c, const std::string& a) override {
    if (failGet) return pv::fail("database is locked");
    return in_->GetSession(c, a);
  }
  pv::Result<bool> HasSession(store::Ctx c, const std::string& a) override { return in_->HasSession(c, a); }
  // The fault returns before the wrapped store is touched, so the old session stays whole under
  // its phone number address and nothing is half moved.
  pv::Status MigratePNToLID(store::Ctx c, const JID& pn, const JID& lid) override {
    if (failMigrate) return pv::fail("disk I/O error");
    return in_->MigratePNToLID(c, pn, lid);
  }
  pv::Status PutManySessions(store::Ctx c, const std::map<std::string, pv::Bytes>& s) override { return in_->PutManySessions(c, s); }
  pv::Status PutSession(store::Ctx c, const std::string& a, pv::ByteView s) override { return in_->PutSession(c, a, s); }

 private:
  std::shared_ptr<store::SessionStore> in_;
};

TEST_F(RecvTest, FailedMoveToLIDKeepsThePhoneNumberSession) {
  connect();
  FakePeer peer(jid("5550040:2@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  ASSERT_TRUE(link.sendText("L1", "before the LID was known"));
  ASSERT_TRUE(waitSent("receipt", "L1", 1));
  // After an answer the peer sends plain msg ciphertexts, which cannot set up a session. L2 is
  // therefore readable only with the session that L1 left behind.
  answerFromClient(peer);

  JID lid = jid("99887766@lid");
  // The mapping is stored without a device part, as a person has one LID for all devices.
  ASSERT_TRUE(device->LIDs->PutLIDMapping(bg, lid, peer.jid().ToNonAD()));
  auto flaky = std::make_shared<FlakySessions>(device->Sessions);
  flaky->failMigrate = true;
  // The wrapper goes in after L1, so the first session was set up without faults and L2 is the
  // first message to meet the failing move.
  device->Sessions = flaky;
  ASSERT_TRUE(link.sendText("L2", "after"));
  ASSERT_TRUE(waitSent("receipt", "L2", 1));
  EXPECT_EQ(attr(sent("receipt", "L2").at(0), "type"), "inactive") << "decrypted, not a retry";
  auto m = events->wait<events::Message>(2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Msg->conversation(), "after");
  JID lidDevice = lid;
  // The sender's device number carries over to the LID: 5550040:2 with the mapping 99887766@lid
  // gives 99887766:2@lid.
  lidDevice.Device = 2;
  EXPECT_EQ(m->Info.SenderAlt, lidDevice);
  EXPECT_EQ(log->count("Failed to migrate signal store"), 1u);
}

// A failed read is a local problem, so the client must stay silent and let the same stanza come
// again. F1 sets up the session, F2 meets the fault, and its redelivery meets a working store.
TEST_F(RecvTest, SessionStoreFailureLeavesTheStanzaForRedelivery) {
  connect();
  FakePeer peer(jid("5550043:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  ASSERT_TRUE(link.sendText("F1", "first"));
  ASSERT_TRUE(waitSent("receipt", "F1", 1));
  answerFromClient(peer);
  auto flaky = std::make_shared<FlakySessions>(device->Sessions);
  device->Sessions = flaky;
  flaky->failGet = true;
  ASSERT_TRUE(link.sendText("F2", "second"));
  // Silence cannot be waited for. Without this step the checks for emptiness could pass merely
  // because F2 had not been handled yet.
  settle(link);
  EXPECT_TRUE(sent("receipt", "F2").empty()) << "no retry receipt: the sender's ciphertext was fine";
  EXPECT_TRUE(sent("ack", "F2").empty());
  EXPECT_TRUE(events->of<events::UndecryptableMessage>().empty());

  flaky->failGet = false;
  // The very same ciphertext must decrypt now, which shows that the failed attempt did not use up
  // its message key.
  ASSERT_TRUE(link.redeliver("F2"));
  ASSERT_TRUE(waitSent("receipt", "F2", 1));
  EXPECT_EQ(attr(sent("receipt", "F2").at(0), "type"), "inactive");
  // F1 gave the first Message event, so the second one must be F2.
  auto m = events->wait<events::Message>(2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Msg->conversation(), "second");
}

// Records the message ids the client asks the phone for. The mutex is needed because the hook can
// run on a client thread while the test reads the list.
struct PhoneRequests {
  std::mutex m;
  std::vector<std::string> ids;
  void install(Client& cli) {
    cli.AutomaticMessageRerequestFromPhone = true;
    // The hook takes the place of the real request: it notes the id and reports success, so a
    // failed request plays no part in these tests.
    cli.RecvHooks.requestFromPhone = [this](const Context&, const JID&, const JID&, const std::string& id) {
      std::lock_guard l(m);
      ids.push_back(id);
      return pv::Status{};
    };
  }
  std::vector<std::string> got() {
    std::lock_guard l(m);
    return ids;
  }
};

TEST_F(RecvTest, UnavailableContentAndImmediatePhoneRequests) {
  PhoneRequests phone;
  // Installed before connecting, so that no stanza can be handled without the hook.
  phone.install(*cli);
  connect();
  FakePeer peer(jid("5550041:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  auto unavailable = [&](const std::string& id, const std::string& type) {
    AttrMap a;
    if (!type.empty()) a.set("type", type);
    return testing::messageStanza(peer.jid(), id, {Node{"unavailable", std::move(a), {}}});
  };
  ASSERT_TRUE(link.send(unavailable("U1", "view_once")));
  ASSERT_TRUE(link.send(unavailable("U2", "")));
  ASSERT_TRUE(link.send(testing::messageStanza(peer.jid(), "U3", {testing::encNode({"msg", testing::garbageCiphertext()})})));
  ASSERT_TRUE(link.redeliver("U3"));
  // Two acks mean both deliveries of U3 were handled. U1 and U2 came earlier in the same chat, so
  // they are through as well.
  ASSERT_TRUE(waitSent("ack", "U3", 2));
  for (const char* id : {"U1", "U2"}) {
    auto acks = sent("ack", id);
    ASSERT_EQ(acks.size(), 1u) << id;
    EXPECT_EQ(attr(acks[0], "error"), "") << id;
  }
  auto u = events->of<events::UndecryptableMessage>();
  // A lower bound, because the garbage of U3 adds events of its own after those of U1 and U2.
  ASSERT_GE(u.size(), 2u);
  EXPECT_TRUE(u[0]->IsUnavailable);
  EXPECT_EQ(u[0]->UnavailableType.value, "view_once");
  EXPECT_EQ(phone.got(), (std::vector<std::string>{"U2", "U3"})) << "not for view-once; once per failed message";
}

// Without SynchronousAck the request waits requestFromPhoneDelay (50 ms here) and is sent; with a
// long delay a later decryption of the same message id cancels it, and a disconnect cancels the
// rest.
TEST_F(RecvTest, DelayedPhoneRequestSentOrCancelled) {
  PhoneRequests phone;
  phone.install(*cli);
  cli->SynchronousAck = false;
  connect();
  FakePeer peer(jid("5550042:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  auto garbage = [&](const std::string& id) {
    return testing::messageStanza(peer.jid(), id, {testing::encNode({"msg", testing::garbageCiphertext()})});
  };
  ASSERT_TRUE(link.send(garbage("D1")));
  // The request must be seen in the log before disconnecting, since a disconnect cancels one that
  // is still waiting.
  ASSERT_TRUE(log->waitCount("Requested message D1 from phone", 1));
  cli->Disconnect();

  ClientSettings slow;
  // An hour is far longer than the test runs, so a request of this client can end only by being
  // cancelled.
  slow.requestFromPhoneDelay = std::chrono::hours(1);
  cli = Client::NewClient(device, log, slow);
  // The new client has its own hooks and settings, so both must be set again. The recorder is
  // shared and collects ids from the two clients.
  phone.install(*cli);
  cli->SynchronousAck = false;
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(cli->WaitForConnection(10s));
  ASSERT_TRUE(link.send(garbage("D2")));
  // The failure must have been answered before the readable D2 is sent; otherwise there might be
  // no waiting request to cancel.
  ASSERT_TRUE(waitSent("receipt", "D2", 1));
  ASSERT_TRUE(link.sendText("D2", "decrypts after all"));
  ASSERT_TRUE(log->waitCount("Cancelled delayed request for message D2 from phone", 1));
  ASSERT_TRUE(link.send(garbage("D3")));
  ASSERT_TRUE(waitSent("receipt", "D3", 1));
  cli->Disconnect();
  ASSERT_TRUE(log->waitCount("Cancelled delayed request for message D3 from phone", 1));
  // D1 came from the first client with its short delay; D2 and D3 were cancelled before reaching
  // the hook.
  EXPECT_EQ(phone.got(), std::vector<std::string>{"D1"});
}

}  // namespace
}  // namespace tandri::recvtest
