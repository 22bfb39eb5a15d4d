// A receive batch that is still running when its connection drops keeps its chat's order on the
// connection that the client makes next: the new connection's handler loop learns of the old
// batch from the client, so a later message of that chat is handled only once it has ended.
#include "tandri/recv_batch.hpp"
#include "tandri/tests/recv_fixture.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace tandri::recvtest {
namespace {

class RecvBatchReconnectTest : public RecvTest {
 protected:
  RecvBatchReconnectTest() {
    clientSettings.handlerBatchBudget = 1h;
    // The loop's "taking long" warning shows that a batch runs but has not been handled yet.
    clientSettings.handlerWatchTick = 100ms;
    clientSettings.reconnectStep = 50ms;
  }
  void TearDown() override {
    probe->release.fire();
    RecvTest::TearDown();
  }

  // Shared with the event handler: a task of the ended test's client may still dispatch.
  struct Probe {
    Signal entered, release;
    std::mutex m;
    std::vector<std::string> handled;  // message ids, in the order the event handler finished them
  };
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

TEST_F(RecvBatchReconnectTest, ABatchRunningAcrossAReconnectHoldsItsChatOnTheNextConnection) {
  // The first message leaves its batch's transaction (so nothing holds the write lock) and then
  // waits outside it, still in its batch's task, until released.
  cli->AddEventHandlerWithSuccessStatus([p = probe](const events::EventPtr& e) {
    if (e->kind() != events::Kind::Message) return true;
    const std::string id = e->as<events::Message>()->Info.ID;
    if (id == "A1") {
      if (DeferFromReceiveBatch()) return false;
      p->entered.fire();
      p->release.wait();
    }
    std::lock_guard l(p->m);
    p->handled.push_back(id);
    return true;
  });
  connect();
  FakePeer peer(jid("5550201:1@s.whatsapp.net"));
  PeerLink link(*server, peer, self);
  ASSERT_TRUE(link.ensureSession());
  auto stanza = [&](const std::string& id) {
    auto part = peer.encrypt(self, testing::textMessage("text " + id));
    EXPECT_TRUE(part) << part.error().message();
    return testing::messageStanza(peer.jid(), id, {testing::encNode(*part)});
  };
  Node a1 = stanza("A1"), a2 = stanza("A2");
  ASSERT_TRUE(link.send(a1));
  ASSERT_TRUE(firedWithin(probe->entered, 10s)) << log->dump();

  server->drop();
  // The second connection is logged in once the client asks the server something on it.
  ASSERT_TRUE(server->waitForNode([](const auto& r) { return r.connection >= 1 && r.node.Tag == "iq"; }))
      << log->dump();
  ASSERT_TRUE(log->waitCount("Closing handler queue loop", 1)) << log->dump();

  const size_t slowBefore = log->count("Node handling is taking long");
  ASSERT_TRUE(link.send(a2));
  // A2's batch runs but waits for A1: the loop warns that it takes long.
  ASSERT_TRUE(log->waitCount("Node handling is taking long", slowBefore + 1)) << log->dump();
  {
    std::lock_guard l(probe->m);
    EXPECT_TRUE(probe->handled.empty()) << "A2 was handled while A1 still ran";
  }
  probe->release.fire();
  ASSERT_TRUE(waitSent("receipt", "A2", 1)) << log->dump();
  std::lock_guard l(probe->m);
  EXPECT_EQ(probe->handled, (std::vector<std::string>{"A1", "A2"}));
}

}  // namespace
}  // namespace tandri::recvtest
