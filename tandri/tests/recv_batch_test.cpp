// Group commit of received messages: stanzas waiting together are decrypted and handled inside
// one transaction, their receipts go out after its commit, and a commit that fails answers none
// of them and keeps none of their decryptions, so their redelivery decrypts them afresh. A
// stanza whose handler fails loses only what the handler wrote, and one whose handler must not
// wait inside the batch is handled again, with those after it, once the batch committed. After a
// failed commit only the stanzas of other chats go on; a transaction that cannot begin is tried
// again, then the connection is ended.
#include "tandri/recv_batch.hpp"
#include "tandri/tests/recv_fixture.hpp"
#include "tandri/util/select.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace tandri::recvtest {
namespace {

enum class Act { Handle, Fail, DeferInBatch, BreakTxn };

struct Handled {
  std::string id;
  bool inTxn;
  bool inBatch;
  bool operator==(const Handled&) const = default;
};

struct BatchProbe {
  std::mutex m;
  Signal entered, release;  // the first message's handler holds the loop until released
  Signal held, unhold;      // "HOLD"'s handler holds its batch, inside the transaction, until released
  std::map<std::string, Act> acts;
  std::vector<Handled> handled;                  // in the order the event handler saw them
  std::map<std::string, size_t> receiptsBefore;  // receipts of the batch's first message when another is handled
  std::map<std::string, bool> b1CommittedBefore;  // B1's row visible to another thread when another is handled
};

class RecvBatchTest : public RecvTest {
 protected:
  // The batches of these tests fit in one transaction however slow the build.
  RecvBatchTest() { clientSettings.handlerBatchBudget = 1h; }

  // A test that stopped early leaves no handler waiting for a release.
  void TearDown() override {
    probe->release.fire();
    probe->unhold.fire();
    RecvTest::TearDown();
  }

  std::shared_ptr<BatchProbe> probe = std::make_shared<BatchProbe>();

  std::unique_ptr<FakePeer> peer;
  std::unique_ptr<PeerLink> link;
  std::function<void()> onGate;  // runs while the gate's handler holds the loop

  // The probe installed, the client connected, and a new peer `user` to send from.
  PeerLink& startBatchPeer(const std::string& user) {
    installProbe();
    connect();
    peer = std::make_unique<FakePeer>(jid((user + ":1@s.whatsapp.net").c_str()));
    link = std::make_unique<PeerLink>(*server, *peer, self);
    return *link;
  }

  void installProbe() {
    cli->AddEventHandlerWithSuccessStatus([p = probe, d = db.db, this](const events::EventPtr& e) {
      if (e->kind() != events::Kind::Message) return true;
      const std::string id = e->as<events::Message>()->Info.ID;
      if (id == "GATE") {
        p->entered.fire();
        p->release.wait();
        return true;
      }
      if (id == "HOLD") {
        p->held.fire();
        p->unhold.wait();
        return true;
      }
      std::lock_guard l(p->m);
      p->handled.push_back({id, d->inTxn(Context::background()), InReceiveBatch()});
      if (id != "B1") {
        p->receiptsBefore[id] = sent("receipt", "B1").size();
        std::thread other([&] {  // outside this thread's transaction: what is committed
          auto row = d->queryRow(Context::background(), "SELECT count(*) FROM probe_rows WHERE id = 'B1'");
          int64_t n = 0;
          p->b1CommittedBefore[id] = row && *row && (*row)->scan(n) && n > 0;
        });
        other.join();
      }
      // A row the handler stores: it commits with the stanza or not at all.
      (void)d->exec(Context::background(), "CREATE TABLE IF NOT EXISTS probe_rows (id TEXT)");
      (void)d->exec(Context::background(), "INSERT INTO probe_rows VALUES (?)", {id});
      switch (p->acts[id]) {
        case Act::Handle:
          return true;
        case Act::Fail:
          return false;
        case Act::DeferInBatch:
          return !DeferFromReceiveBatch();
        case Act::BreakTxn: {
          // An interrupted write on the handler's thread: the engine rolls the batch back.
          auto [timed, stop] = Context::background().withTimeout(30ms);
          (void)d->exec(timed,
                        "CREATE TEMP TABLE IF NOT EXISTS pv_probe (x); INSERT INTO pv_probe WITH RECURSIVE c(x) AS "
                        "(SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c");
          stop();
          return true;
        }
      }
      return true;
    });
  }

  // GATE holds the loop; the others arrive behind it and are taken together once it ends. All
  // are encrypted first: the peer's library calls take the lock that the held batch holds.
  // `attrs` gives a stanza's extra attributes by its id.
  using StanzaAttrs = std::function<std::map<std::string, std::string>(const std::string& id)>;
  void sendBehindGate(PeerLink& link, const std::vector<std::string>& ids, const StanzaAttrs& attrs = {}) {
    std::vector<std::pair<PeerLink*, std::string>> from;
    for (const std::string& id : ids) from.emplace_back(&link, id);
    sendBehindGateFrom(link, from, attrs);
  }
  // The same with each stanza from its own peer; `gateLink` sends the gate.
  void sendBehindGateFrom(PeerLink& gateLink, const std::vector<std::pair<PeerLink*, std::string>>& from,
                          const StanzaAttrs& attrs = {}) {
    std::vector<std::pair<PeerLink*, std::string>> all{{&gateLink, "GATE"}};
    all.insert(all.end(), from.begin(), from.end());
    std::vector<std::pair<PeerLink*, Node>> stanzas;
    for (const auto& [link, id] : all) {
      ASSERT_TRUE(link->ensureSession());
      auto part = link->peer().encrypt(self, testing::textMessage("text " + id));
      ASSERT_TRUE(part) << part.error().message();
      stanzas.emplace_back(link, testing::messageStanza(link->peer().jid(), id, {testing::encNode(*part)},
                                                        attrs ? attrs(id) : std::map<std::string, std::string>{}));
    }
    ASSERT_TRUE(gateLink.send(stanzas[0].second));
    ASSERT_TRUE(firedWithin(probe->entered, 10s)) << "the gate's handler never ran";
    if (onGate) onGate();
    for (size_t i = 1; i < stanzas.size(); ++i) ASSERT_TRUE(stanzas[i].first->send(stanzas[i].second));
    // A frame is logged before it is queued: once the frame after the last is logged, all of them
    // are on the handler queue (a stanza of no handler's tag, which the client only logs).
    ASSERT_TRUE(gateLink.send(Node{"pvtest_marker", AttrMap{{"id", std::string("MARK")}}, {}}));
    ASSERT_TRUE(log->waitCount("\"MARK\"", 1)) << log->dump();
    probe->release.fire();
  }

  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto r = db.db->query(bg, "SELECT id FROM probe_rows ORDER BY rowid");
    if (!r) return out;
    for (auto& row : *r) {
      std::string id;
      if (row.scan(id)) out.push_back(id);
    }
    return out;
  }
};

TEST_F(RecvBatchTest, WaitingMessagesCommitTogetherAndAreReceiptedAfterTheCommit) {
  PeerLink& link = startBatchPeer("5550001");
  sendBehindGate(link, {"B1", "B2"});
  ASSERT_TRUE(waitSent("receipt", "B2", 1));
  ASSERT_TRUE(waitSent("receipt", "B1", 1));
  std::lock_guard l(probe->m);
  EXPECT_EQ(probe->handled, (std::vector<Handled>{{"B1", true, true}, {"B2", true, true}}))
      << "the event handler runs inside the batch's transaction";
  EXPECT_EQ(probe->receiptsBefore["B2"], 0u) << "B1's receipt waited for the commit it shares with B2";
  EXPECT_FALSE(probe->b1CommittedBefore["B2"]);
}

TEST_F(RecvBatchTest, AFailedCommitAnswersNoneAndTheRedeliveryDecryptsAgain) {
  probe->acts["B2"] = Act::BreakTxn;
  PeerLink& link = startBatchPeer("5550002");
  sendBehindGate(link, {"B1", "B2"});
  ASSERT_TRUE(log->waitCount("Failed to commit 2 received stanzas", 1)) << log->dump();
  settle(link);
  EXPECT_TRUE(sent("receipt", "B1").empty()) << "nothing of the failed batch is answered";
  EXPECT_TRUE(sent("receipt", "B2").empty());

  {
    std::lock_guard l(probe->m);
    probe->acts["B2"] = Act::Handle;
  }
  // The server sends both again: the rolled-back decryptions are made anew, nothing was spent.
  for (const char* id : {"B1", "B2"}) ASSERT_TRUE(link.redeliver(id));
  ASSERT_TRUE(waitSent("receipt", "B1", 1)) << log->dump();
  ASSERT_TRUE(waitSent("receipt", "B2", 1));
  EXPECT_EQ(log->count("Returning previously decrypted plaintext"), 0u) << "no buffer row outlived the rollback";
  EXPECT_EQ(log->count("old counter"), 0u);
}

// The middle stanza's handler fails after storing its row: its savepoint takes the row back,
// while its decryption and buffered plaintext commit with the stanzas around it, which are
// answered; its redelivery is served from the buffer.
TEST_F(RecvBatchTest, AFailingStanzaIsRolledBackAloneAndTheOthersCommit) {
  probe->acts["B2"] = Act::Fail;
  PeerLink& link = startBatchPeer("5550003");
  sendBehindGate(link, {"B1", "B2", "B3"});
  ASSERT_TRUE(waitSent("receipt", "B3", 1)) << log->dump();
  ASSERT_TRUE(waitSent("receipt", "B1", 1));
  settle(link);
  EXPECT_TRUE(sent("receipt", "B2").empty()) << "the failed stanza is not answered";
  EXPECT_TRUE(sent("ack", "B2").empty());
  EXPECT_EQ(rows(), (std::vector<std::string>{"B1", "B3"}));

  {
    std::lock_guard l(probe->m);
    probe->acts["B2"] = Act::Handle;
  }
  ASSERT_TRUE(link.redeliver("B2"));
  ASSERT_TRUE(waitSent("receipt", "B2", 1)) << log->dump();
  EXPECT_EQ(log->count("Returning previously decrypted plaintext"), 1u) << "the spent key's plaintext was kept";
  EXPECT_EQ(log->count("old counter"), 0u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"B1", "B3", "B2"}));
}

// B2's handler would have to wait inside the batch: it is handled again alone once B1 committed,
// outside any transaction, and B3 after it in a new transaction.
TEST_F(RecvBatchTest, AStanzaThatMustWaitIsHandledWithTheLaterOnesAfterTheBatch) {
  probe->acts["B2"] = Act::DeferInBatch;
  PeerLink& link = startBatchPeer("5550004");
  sendBehindGate(link, {"B1", "B2", "B3"});
  for (const char* id : {"B1", "B2", "B3"}) ASSERT_TRUE(waitSent("receipt", id, 1)) << id << log->dump();
  std::lock_guard l(probe->m);
  EXPECT_EQ(probe->handled, (std::vector<Handled>{{"B1", true, true},
                                                  {"B2", true, true},
                                                  {"B2", false, false},
                                                  {"B3", true, true}}))
      << "B2 is handled alone before B3, which goes on in a batch of its own";
  EXPECT_TRUE(probe->b1CommittedBefore["B3"]) << "B1's transaction committed before B3";
  EXPECT_EQ(rows(), (std::vector<std::string>{"B1", "B2", "B3"})) << "the deferred try's row was rolled back";
  EXPECT_EQ(log->count("old counter"), 0u);
  EXPECT_EQ(log->count("Handler for B2 failed"), 0u) << "leaving the batch is no failure";
}

// A group member known by phone number, whose sender key is stored under that number, sends a
// message that names its LID: the pair is stored and the member's Signal state moved to the LID
// before the message is decrypted, and the event handler reads the pair (as the service's names
// do). Rolled back with its stanza, all of that is undone, so when the stanza is handled again
// alone it must be done again: the LID cache and the set of moved users may remember only what
// committed, or the sender key is looked for under the LID while it still is under the number.
TEST_F(RecvBatchTest, AStanzaHandledAgainRedoesThePairAndTheMoveItsRollbackUndid) {
  cli->AddEventHandler([this](const events::EventPtr& e) {
    if (e->kind() != events::Kind::Message) return;
    const JID& alt = e->as<events::Message>()->Info.SenderAlt;
    if (alt.Server == HiddenUserServer) (void)cli->Store->LIDs->GetPNForLID(Context::background(), alt);
  });
  installProbe();
  connect();
  const JID group = jid("120363000000000001@g.us");
  struct Case {
    const char* name;
    Act act;
    std::string user, id;
  } cases[] = {
      {"handled at once", Act::Handle, "5550011", "G1"},
      {"deferred, then handled alone", Act::DeferInBatch, "5550012", "G2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JID lid = jid((c.user + "99:1@lid").c_str());
    {
      std::lock_guard l(probe->m);
      probe->acts[c.id] = c.act;
    }
    FakePeer member(jid((c.user + ":1@s.whatsapp.net").c_str()));
    PeerLink memberLink(*server, member, self);
    ASSERT_TRUE(memberLink.sendGroupText(group, c.id + "-before", "keyed by number"));
    ASSERT_TRUE(waitSent("receipt", c.id + "-before", 1)) << log->dump();
    auto stanza = memberLink.sendGroupText(group, c.id, "now with a LID", false, {{"participant_lid", lid.toString()}});
    ASSERT_TRUE(stanza) << stanza.error().message();
    ASSERT_TRUE(waitSent("receipt", c.id, 1)) << log->dump();
    settle(memberLink);
    for (const auto& r : sent("receipt", c.id)) EXPECT_NE(attr(r, "type"), "retry") << "the message was decrypted";
    EXPECT_EQ(log->count("no sender key"), 0u) << log->dump();
    const auto stored = rows();
    EXPECT_NE(std::find(stored.begin(), stored.end(), c.id), stored.end()) << "the handler took the message";
    auto pair = db.db->queryRow(bg, "SELECT lid FROM tandri_lid_map WHERE pn=?1", {c.user});
    ASSERT_TRUE(pair && *pair) << "the pair row is stored";
    std::string got;
    ASSERT_TRUE((*pair)->scan(got));
    EXPECT_EQ(got, lid.User);
  }
}

// A contact sends a batch of messages whose push name changes from each to the next: the names
// are stored in stanza order, so the last one is kept, and each change gives one push-name
// event, in order.
TEST_F(RecvBatchTest, AContactsNamesInOneBatchAreStoredInStanzaOrder) {
  struct Names {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> changes;
  };
  auto names = std::make_shared<Names>();
  cli->AddEventHandler([names](const events::EventPtr& e) {
    if (e->kind() != events::Kind::PushName) return;
    const auto* p = e->as<events::PushName>();
    std::lock_guard l(names->m);
    names->changes.push_back(p->OldPushName + ">" + p->NewPushName);
    names->cv.notify_all();
  });
  PeerLink& link = startBatchPeer("5550009");
  std::vector<std::string> ids, want;
  std::map<std::string, std::string> nameOf;
  std::string last;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "P" + std::to_string(i), name = i % 2 ? "Bo" : "Ann";
    ids.push_back(id);
    nameOf[id] = name;
    want.push_back(last + ">" + name);
    last = name;
  }
  sendBehindGate(link, ids, [&](const std::string& id) {
    return std::map<std::string, std::string>{{"notify", nameOf[id]}};
  });
  ASSERT_TRUE(waitSent("receipt", ids.back(), 1)) << log->dump();
  {
    std::lock_guard l(probe->m);
    ASSERT_EQ(probe->handled.size(), ids.size());
    EXPECT_TRUE(std::all_of(probe->handled.begin(), probe->handled.end(), [](const Handled& h) { return h.inBatch; }));
  }
  std::unique_lock l(names->m);
  names->cv.wait_for(l, 10s, [&] { return names->changes.size() >= want.size(); });
  EXPECT_EQ(names->changes, want);
  l.unlock();
  auto stored = cli->Store->Contacts->GetContact(bg, link.peer().jid().ToNonAD());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->PushName, last);
}

// A dispatch outside any batch (a push name's, from a task) holds the event handlers' read side
// while its handler waits for the write lock that a batch holds. A handler is removed meanwhile:
// the removal waits for that dispatch. The batch's next dispatch must not queue behind the
// removal, or the three wait on each other until the outside write's busy time-out (10 s), which
// then fails and its row is lost. The removed handler runs for nothing dispatched afterwards.
TEST_F(RecvBatchTest, AHandlerRemovedWhileAnOutsideWriteWaitsForTheBatchHoldsUpNeither) {
  db.exec("CREATE TABLE probe_rows (id TEXT)");
  struct Outside {
    Signal in;
    std::optional<std::string> writeError;  // the outside handler's insert failed with this
    std::mutex m;
    std::vector<std::string> seenByRemoved;
  };
  auto out = std::make_shared<Outside>();
  cli->AddEventHandler([out, d = db.db](const events::EventPtr& e) {
    if (e->kind() != events::Kind::PushName || e->as<events::PushName>()->NewPushName != "outside") return;
    out->in.fire();
    auto r = d->exec(Context::background(), "INSERT INTO probe_rows VALUES ('outside')");
    if (!r) out->writeError = r.error().message();
  });
  const uint32_t removed = cli->AddEventHandler([out](const events::EventPtr& e) {
    if (e->kind() != events::Kind::Message) return;
    std::lock_guard l(out->m);
    out->seenByRemoved.push_back(e->as<events::Message>()->Info.ID);
  });
  PeerLink& link = startBatchPeer("5550007");
  sendBehindGate(link, {"HOLD", "B1"});
  ASSERT_TRUE(firedWithin(probe->held, 10s)) << "HOLD and B1 were never handled";

  std::thread outside([&] {
    auto evt = std::make_shared<events::PushName>();
    evt->JID = link.peer().jid();
    evt->NewPushName = "outside";
    (void)cli->dispatchEvent(evt);
  });
  std::thread remover;
  bool arrived = firedWithin(out->in, 10s);
  if (arrived) {
    remover = std::thread([&] { EXPECT_TRUE(cli->RemoveEventHandler(removed)); });
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (cli->eventHandlerLockWaiting() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    arrived = cli->eventHandlerLockWaiting() == 1;
  }
  const auto released = std::chrono::steady_clock::now();
  probe->unhold.fire();
  // B1 is dispatched in HOLD's transaction, with the write lock held.
  const bool answered = waitSent("receipt", "B1", 1);
  const auto held = std::chrono::steady_clock::now() - released;
  outside.join();
  if (remover.joinable()) remover.join();
  ASSERT_TRUE(arrived) << "the outside dispatch or the removal never reached its wait";
  EXPECT_TRUE(answered) << log->dump();
  EXPECT_LT(held, 5s) << "the batch waited "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms";
  EXPECT_EQ(out->writeError, std::nullopt);
  EXPECT_EQ(rows(), (std::vector<std::string>{"B1", "outside"}));

  ASSERT_TRUE(link.sendText("B2", "after the removal"));
  ASSERT_TRUE(waitSent("receipt", "B2", 1)) << log->dump();
  std::lock_guard l(out->m);
  EXPECT_EQ(std::count(out->seenByRemoved.begin(), out->seenByRemoved.end(), "B2"), 0);
}

// A batch whose stanzas took its time budget commits, and the rest goes on in the next
// transaction: with no budget at all every stanza commits (and is answered) before the next.
class RecvBatchNoBudgetTest : public RecvBatchTest {
 protected:
  RecvBatchNoBudgetTest() { clientSettings.handlerBatchBudget = 0s; }
};

TEST_F(RecvBatchNoBudgetTest, PastItsBudgetABatchCommitsAndGoesOnInTheNextTransaction) {
  PeerLink& link = startBatchPeer("5550005");
  sendBehindGate(link, {"B1", "B2", "B3"});
  for (const char* id : {"B1", "B2", "B3"}) ASSERT_TRUE(waitSent("receipt", id, 1)) << id << log->dump();
  std::lock_guard l(probe->m);
  EXPECT_EQ(probe->handled, (std::vector<Handled>{{"B1", true, true}, {"B2", true, true}, {"B3", true, true}}));
  EXPECT_TRUE(probe->b1CommittedBefore["B2"]) << "B1 was committed first";
}

// B2's transaction fails to commit: B2 is left for the server to send again, named in the log,
// and so is B3, which that transaction had not begun: B3 is of B2's chat and must not reach the
// program before it. Redelivered, both are handled in their order.
TEST_F(RecvBatchNoBudgetTest, AFailedCommitLeavesTheLaterStanzasOfItsChatForTheRedeliveryToo) {
  probe->acts["B2"] = Act::BreakTxn;
  PeerLink& link = startBatchPeer("5550006");
  sendBehindGate(link, {"B1", "B2", "B3"});
  ASSERT_TRUE(waitSent("receipt", "B1", 1)) << log->dump();
  ASSERT_TRUE(log->waitCount("Failed to commit 1 received stanzas", 1)) << log->dump();
  settle(link);
  EXPECT_TRUE(sent("receipt", "B2").empty());
  EXPECT_TRUE(sent("receipt", "B3").empty()) << "B3 waits for its redelivery behind B2";
  EXPECT_EQ(log->count("B2 left for the server to send again, 1 later of their chats left unanswered to follow them "
                       "B3, 0 handed to the next transaction"),
            1u)
      << log->dump();
  EXPECT_EQ(rows(), (std::vector<std::string>{"B1"}));

  {
    std::lock_guard l(probe->m);
    probe->acts["B2"] = Act::Handle;
  }
  for (const char* id : {"B2", "B3"}) ASSERT_TRUE(link.redeliver(id));
  for (const char* id : {"B2", "B3"}) ASSERT_TRUE(waitSent("receipt", id, 1)) << id << log->dump();
  EXPECT_EQ(log->count("old counter"), 0u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"B1", "B2", "B3"}));
}

// A flood of new contacts that the owner stops: every committed stanza's name is stored and
// nothing is logged as an error. The first name's event holds the names' task until the stop
// begins, so the names behind it wait in the queue, which holds no more than its bound while the
// committing batch waits for room.
class RecvNameFloodTest : public RecvBatchTest {
 protected:
  static constexpr size_t kBound = 4;
  RecvNameFloodTest() {
    clientSettings.nameQueueMax = kBound;
    // The disconnect does not wait out the batch that the held names hold back.
    clientSettings.handlerQueueCloseWait = 100ms;
  }
};

TEST_F(RecvNameFloodTest, AStopDuringAFloodOfNewContactsStoresEveryName) {
  auto held = std::make_shared<Signal>();
  cli->AddEventHandler([stop = cli->BackgroundEventCtx, held,
                        first = std::make_shared<std::atomic<bool>>(true)](const events::EventPtr& e) {
    if (e->kind() != events::Kind::PushName || !first->exchange(false)) return;
    held->fire();
    (void)firedWithin(stop.doneSignal(), 20s);
  });
  PeerLink& gate = startBatchPeer("5550300");
  constexpr int kContacts = 12;
  std::vector<std::unique_ptr<FakePeer>> peers;
  std::vector<std::unique_ptr<PeerLink>> links;
  std::vector<std::pair<PeerLink*, std::string>> from;
  for (int i = 0; i < kContacts; ++i) {
    peers.push_back(std::make_unique<FakePeer>(jid(("55503" + std::to_string(10 + i) + ":1@s.whatsapp.net").c_str())));
    links.push_back(std::make_unique<PeerLink>(*server, *peers.back(), self));
    from.emplace_back(links.back().get(), "N" + std::to_string(i));
  }
  sendBehindGateFrom(gate, from, [](const std::string& id) {
    return id == "GATE" ? std::map<std::string, std::string>{}
                        : std::map<std::string, std::string>{{"notify", "Name " + id}};
  });
  ASSERT_TRUE(firedWithin(*held, 10s)) << log->dump();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (cli->nameUpdatesWaitingForRoom() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(cli->nameUpdatesWaitingForRoom(), 1u) << "the batch did not wait for room";
  EXPECT_LE(cli->nameUpdatesQueued(), kBound);

  ASSERT_TRUE(cli->Shutdown());
  for (int i = 0; i < kContacts; ++i) {
    auto stored = device->Contacts->GetContact(bg, peers[i]->jid().ToNonAD());
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->PushName, "Name N" + std::to_string(i));
  }
  EXPECT_EQ(log->count("", Logger::Level::Error), 0u) << log->dump();
  EXPECT_EQ(log->count("received names not stored"), 0u);
}

// One transaction begins X1 and Y1 of two chats and fails at Y1. Of the stanzas it had not begun,
// Z1 of a third chat goes on and is answered; X2 and Y2 follow their chats' failed stanzas to the
// redelivery, and come after them.
TEST_F(RecvBatchTest, AFailedCommitHandsOnOnlyTheStanzasOfChatsItHadNotBegun) {
  probe->acts["Y1"] = Act::BreakTxn;
  installProbe();
  connect();
  FakePeer px(jid("5550021:1@s.whatsapp.net")), py(jid("5550022:1@s.whatsapp.net")),
      pz(jid("5550023:1@s.whatsapp.net"));
  PeerLink x(*server, px, self), y(*server, py, self), z(*server, pz, self);
  sendBehindGateFrom(x, {{&x, "X1"}, {&y, "Y1"}, {&x, "X2"}, {&z, "Z1"}, {&y, "Y2"}});
  ASSERT_TRUE(waitSent("receipt", "Z1", 1)) << log->dump();
  EXPECT_EQ(log->count("X1 Y1 left for the server to send again, 2 later of their chats left unanswered to follow them "
                       "X2 Y2, 1 handed to the next transaction"),
            1u)
      << log->dump();
  settle(x);
  settle(y);
  for (const char* id : {"X1", "Y1", "X2", "Y2"}) EXPECT_TRUE(sent("receipt", id).empty()) << id;
  EXPECT_EQ(rows(), (std::vector<std::string>{"Z1"}));

  {
    std::lock_guard l(probe->m);
    probe->acts["Y1"] = Act::Handle;
  }
  for (auto [link, id] : {std::pair{&x, "X1"}, {&y, "Y1"}, {&x, "X2"}, {&y, "Y2"}}) ASSERT_TRUE(link->redeliver(id));
  for (const char* id : {"X1", "Y1", "X2", "Y2"}) ASSERT_TRUE(waitSent("receipt", id, 1)) << id << log->dump();
  EXPECT_EQ(log->count("old counter"), 0u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"Z1", "X1", "Y1", "X2", "Y2"}));
}

// An event buffer whose next transactions cannot begin, as when another writer keeps the write
// lock past the busy time-out: the call fails without running anything. Nested calls (a
// stanza's savepoint) and calls while disarmed go to the real buffer.
class BeginFailingBuffer final : public store::EventBuffer {
 public:
  explicit BeginFailingBuffer(std::shared_ptr<store::EventBuffer> real) : real_(std::move(real)) {}
  std::atomic<int> failBegins{0};

  pv::Status DoDecryptionTxn(const Context& ctx, const store::TxnFn& fn) override {
    if (depth == 0 && failBegins > 0) {
      --failBegins;
      return pv::fail("database is locked");
    }
    ++depth;
    auto st = real_->DoDecryptionTxn(ctx, fn);
    --depth;
    return st;
  }
  pv::Status AddOutgoingEvent(const Context& ctx, const JID& chat, const std::string& id, const std::string& format,
                              pv::ByteView plaintext) override {
    return real_->AddOutgoingEvent(ctx, chat, id, format, plaintext);
  }
  pv::Status ClearBufferedEventPlaintext(const Context& ctx, pv::ByteView hash) override {
    return real_->ClearBufferedEventPlaintext(ctx, hash);
  }
  pv::Status DeleteOldBufferedHashes(const Context& ctx) override { return real_->DeleteOldBufferedHashes(ctx); }
  pv::Status DeleteOldOutgoingEvents(const Context& ctx) override { return real_->DeleteOldOutgoingEvents(ctx); }
  pv::Result<std::optional<store::BufferedEvent>> GetBufferedEvent(const Context& ctx, pv::ByteView hash) override {
    return real_->GetBufferedEvent(ctx, hash);
  }
  pv::Result<store::OutgoingEvent> GetOutgoingEvent(const Context& ctx, const JID& chat, const JID& altChat,
                                                    const std::string& id) override {
    return real_->GetOutgoingEvent(ctx, chat, altChat, id);
  }
  pv::Status PutBufferedEvent(const Context& ctx, pv::ByteView hash, pv::ByteView plaintext,
                              TimePoint serverTime) override {
    return real_->PutBufferedEvent(ctx, hash, plaintext, serverTime);
  }

 private:
  static thread_local int depth;
  std::shared_ptr<store::EventBuffer> real_;
};
thread_local int BeginFailingBuffer::depth = 0;

class RecvBatchBeginTest : public RecvBatchTest {
 protected:
  RecvBatchBeginTest() {
    clientSettings.handlerBatchBeginRetryPause = 1ms;
    clientSettings.handlerBatchBeginRetryMaxPause = 2ms;
    clientSettings.handlerBatchBeginRetries = 3;
  }
};

// A batch whose transaction cannot begin neither drops its stanzas nor leaves them until some
// later reconnect: it tries again after a short pause, and past its tries it ends the connection,
// after which the server sends them again at once.
TEST_F(RecvBatchBeginTest, ABatchThatCannotBeginTriesAgainThenEndsTheConnection) {
  auto buffer = std::make_shared<BeginFailingBuffer>(device->EventBuffer);
  device->EventBuffer = buffer;
  PeerLink& link = startBatchPeer("5550031");
  // Two stanzas in one batch whose transaction begins at its third try: both are answered.
  onGate = [&] { buffer->failBegins = 2; };
  sendBehindGate(link, {"B1", "B2"});
  for (const char* id : {"B1", "B2"}) ASSERT_TRUE(waitSent("receipt", id, 1)) << id << log->dump();
  EXPECT_EQ(log->count("Failed to begin the transaction of 2 received stanzas, trying again in 1ms"), 1u)
      << log->dump();
  EXPECT_EQ(log->count("Failed to begin the transaction of 2 received stanzas, trying again in 2ms"), 1u);
  EXPECT_EQ(log->count("ending the connection"), 0u);

  // One that never begins: three tries, then the connection ends and the client connects again.
  buffer->failBegins = 1000;
  ASSERT_TRUE(link.sendText("B3", "never begins"));
  ASSERT_TRUE(
      log->waitCount("Failed to begin the transaction of 1 received stanzas 4 times, ending the connection "
                     "so that the server sends them again: database is locked",
                     1))
      << log->dump();
  EXPECT_EQ(log->count("Failed to begin the transaction of 1 received stanzas, trying again in"), 3u);
  buffer->failBegins = 0;
  ASSERT_TRUE(server->waitForHandshake(1)) << "the client connected again" << log->dump();
  ASSERT_TRUE(cli->WaitForConnection(10s));
  EXPECT_TRUE(sent("receipt", "B3").empty());
  ASSERT_TRUE(link.redeliver("B3"));
  ASSERT_TRUE(waitSent("receipt", "B3", 1)) << log->dump();
  EXPECT_EQ(log->count("old counter"), 0u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"B1", "B2", "B3"}));
}

}  // namespace
}  // namespace tandri::recvtest
