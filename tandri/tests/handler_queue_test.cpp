// The handler queue loop on a ManualClock, the queue's overflow path, and the keep-alive
// bookkeeping.
#include "tandri/handler_queue.hpp"

#include "tandri/binary/attrs.hpp"
#include "tandri/keepalive.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "tandri/util/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace tandri {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingLogger;

NodeRef node(std::string tag, std::string id = "") {
  return std::make_shared<const Node>(
      Node{std::move(tag), id.empty() ? std::nullopt : std::optional<AttrMap>(AttrMap{{"id", id}}), {}});
}

// What the loop and its handler tasks share with the test; held by the tasks too, so a handler
// still running when a test ends never touches freed memory.
// A message stanza of chat `from`.
NodeRef chatMessage(const std::string& id, const std::string& from = "a@s.whatsapp.net") {
  return std::make_shared<const Node>(Node{"message", AttrMap{{"id", id}, {"from", from}}, {}});
}

struct LoopState {
  ManualClock clock;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::mutex m;
  std::vector<std::string> handled, streamErrors;
  std::map<std::string, Signal> gates;  // id → the handler waits until fired
};

// Waits at the node's gate when it has one, then records it as handled.
void handleGated(LoopState& st, const NodeRef& n) {
  std::string id = n->AttrGetter().OptionalString("id");
  std::optional<Signal> g;
  {
    std::lock_guard l(st.m);
    if (auto it = st.gates.find(id); it != st.gates.end()) g = it->second;
  }
  if (g) g->wait();
  std::lock_guard l(st.m);
  st.handled.push_back(id);
}

struct LoopFixture : ::testing::Test {
  std::shared_ptr<LoopState> st = std::make_shared<LoopState>();
  ManualClock& clock = st->clock;
  std::shared_ptr<RecordingLogger>& log = st->log;
  ClientSettings settings;
  StanzaQueue queue{2048};
  Signal closeWait;
  std::pair<Context, Context::CancelFunc> conn = Context::background().withCancel();
  std::pair<Context, Context::CancelFunc> evt = Context::background().withCancel();  // the client's stop ends it
  std::function<void(const std::vector<NodeRef>&)> batchHandler;  // set: "message" stanzas are batched
  std::shared_ptr<RunningBatches> running;                        // set: shared by the loops started, as a client's are

  // Batches of one stanza each, handled as handleGated does.
  void gatedBatchesOfOne() {
    settings.handlerBatchMax = 1;
    batchHandler = [s = st](const std::vector<NodeRef>& nodes) {
      for (const auto& n : nodes) handleGated(*s, n);
    };
  }
  void gate(const std::string& id, Signal s) {
    std::lock_guard l(st->m);
    st->gates[id] = s;
  }
  void start() {
    HandlerQueueEnv env;
    env.log = st->log;
    env.clock = &st->clock;
    env.settings = settings;
    env.handle = [st = st](const Context&, const NodeRef& n) { handleGated(*st, n); };
    env.handleStreamError = [st = st](const Context&, const NodeRef& n) {
      std::lock_guard l(st->m);
      st->streamErrors.push_back(n->AttrGetter().OptionalString("id"));
    };
    env.text = [](const Node& n) { return n.Tag + "#" + n.AttrGetter().OptionalString("id"); };
    if (batchHandler) {
      env.batchable = [](const Node& n) { return n.Tag == "message"; };
      env.handleBatch = [h = batchHandler](const Context&, const std::vector<NodeRef>& nodes) { h(nodes); };
      env.chatOf = [](const Node& n) { return n.AttrGetter().OptionalString("from"); };
    }
    env.running = running;
    go([env, e = evt.first, c = conn.first, q = queue, w = closeWait] { handlerQueueLoop(env, e, c, q, w); });
    ASSERT_TRUE(log->waitCount("Starting handler queue loop", ++loops));
  }
  // The connection ends and the next one's loop starts, on a queue of its own.
  void reconnect() {
    conn.second();
    closeWait.wait();
    conn = Context::background().withCancel();
    queue = StanzaQueue{2048};
    closeWait = Signal();
    start();
  }
  int loops = 0;
  // The loop has armed its watch over a running handler (a batch waiting for an earlier one of
  // its chat has a timer of its own, due later).
  void waitWatching() { ASSERT_TRUE(clock.waitForTimer(clock.now() + settings.handlerWatchTick, 10s)); }
  // The loop's watch is over: only the `others` timers of waiting batches are left.
  void waitUnwatched(size_t others = 0) {
    while (clock.pending() != others) std::this_thread::yield();
  }
  std::vector<std::string> handledNow() {
    std::lock_guard l(st->m);
    return st->handled;
  }
  void waitHandled(size_t n) {
    for (int i = 0; i < 5000 && handledNow().size() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(handledNow().size(), n);
  }
  ~LoopFixture() override {
    conn.second();
    closeWait.wait();
    std::lock_guard l(st->m);
    for (auto& [id, g] : st->gates) g.fire();
  }
};

TEST_F(LoopFixture, HandlesInOrderOneAtATime) {
  start();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue.send(Context::background(), node("message", std::to_string(i))));
  waitHandled(50);
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(handledNow(), want);
}

TEST_F(LoopFixture, SlowHandlerWarnsEveryTickThenContinuesInBackground) {
  Signal slow;
  gate("slow", slow);
  start();
  ASSERT_TRUE(queue.send(Context::background(), node("message", "slow")));
  ASSERT_TRUE(queue.send(Context::background(), node("message", "next")));
  for (int tick = 1; tick <= 10; ++tick) {
    // Each advance fires one tick; wait for its warning before the next.
    waitWatching();
    clock.advance(30s);
    ASSERT_TRUE(log->waitCount("Node handling is taking long for message#slow", tick)) << log->dump();
  }
  ASSERT_TRUE(log->waitCount("Continuing handling of message#slow in background as it's taking too long", 1));
  waitHandled(1);
  EXPECT_EQ(handledNow(), std::vector<std::string>{"next"}) << "the next stanza runs while the slow one still does";
  slow.fire();
  waitHandled(2);
  ASSERT_TRUE(log->waitCount("Node handling took 5m0s for message#slow", 1));
  EXPECT_EQ(log->count("taking long"), 10u);
}

TEST_F(LoopFixture, HandlerOfFortyFiveSecondsWarnsOnce) {
  Signal g;
  gate("a", g);
  start();
  ASSERT_TRUE(queue.send(Context::background(), node("message", "a")));
  waitWatching();
  clock.advance(30s);
  ASSERT_TRUE(log->waitCount("Node handling is taking long for message#a", 1));
  clock.advance(15s);
  g.fire();
  ASSERT_TRUE(log->waitCount("Node handling took 45s for message#a", 1));
  EXPECT_EQ(log->count("taking long"), 1u);
}

TEST_F(LoopFixture, ClosingHandlesOnlyQueuedStreamErrors) {
  gate("busy", Signal());
  start();
  ASSERT_TRUE(queue.send(Context::background(), node("message", "busy")));
  waitWatching();
  ASSERT_TRUE(queue.send(Context::background(), node("message", "m1")));
  ASSERT_TRUE(queue.send(Context::background(), node("stream:error", "se")));
  ASSERT_TRUE(queue.send(Context::background(), node("receipt", "r1")));
  conn.second();
  closeWait.wait();
  {
    std::lock_guard l(st->m);
    EXPECT_EQ(st->streamErrors, std::vector<std::string>{"se"});
    EXPECT_TRUE(st->handled.empty());
  }
  EXPECT_EQ(log->count("Closing handler queue loop in the middle of handling message#busy"), 1u);
  EXPECT_FALSE(queue.tryRecv());
}

// A burst behind a handler that takes its time: the stanzas beyond the queue's room wait in the
// overflow, which costs one drain task, not a thread each; once the handler ends every stanza is
// handled, in arrival order.
TEST_F(LoopFixture, BurstBehindASlowHandlerCostsBoundedThreads) {
  Signal slow;
  gate("slow", slow);
  start();
  enqueueNode(log, conn.first, queue, node("message", "slow"));
  waitWatching();
  const size_t before = poolThreads();
  constexpr int kBurst = 6000;
  for (int i = 0; i < kBurst; ++i) enqueueNode(log, conn.first, queue, node("presence", std::to_string(i)));
  EXPECT_EQ(queue.overflowing() + 2048, size_t(kBurst)) << "the queue is full, the rest waits in the overflow";
  EXPECT_LE(poolThreads(), before + 2) << "one drain task at most, whatever the burst";
  slow.fire();
  waitHandled(kBurst + 1);
  auto got = handledNow();
  ASSERT_EQ(got.size(), size_t(kBurst + 1));
  EXPECT_EQ(got.front(), "slow");
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(got[i + 1], std::to_string(i)) << "order kept through the overflow";
  // A few at most: a handler task's thread may still be returning to the pool when the next starts.
  EXPECT_LE(poolThreads(), before + 8);
}

// Message stanzas already waiting go to the batch handler together, at most handlerBatchMax of
// them; any other stanza ends a batch and is handled alone; a lone stanza is a batch of one and
// never waits for company.
TEST_F(LoopFixture, WaitingStanzasAreBatchedUpToTheLimit) {
  settings.handlerBatchMax = 3;
  std::vector<std::vector<std::string>> batches;
  std::mutex bm;
  std::condition_variable grew;
  batchHandler = [&](const std::vector<NodeRef>& nodes) {
    std::vector<std::string> ids;
    for (const auto& n : nodes) ids.push_back(n->AttrGetter().OptionalString("id"));
    std::lock_guard l(bm);
    batches.push_back(ids);
    grew.notify_all();
  };
  Signal busy;
  gate("busy", busy);
  start();
  ASSERT_TRUE(queue.send(Context::background(), node("receipt", "busy")));
  waitWatching();
  for (const char* id : {"m1", "m2", "m3", "m4"}) ASSERT_TRUE(queue.send(Context::background(), node("message", id)));
  ASSERT_TRUE(queue.send(Context::background(), node("receipt", "r1")));
  ASSERT_TRUE(queue.send(Context::background(), node("message", "m5")));
  busy.fire();
  waitHandled(2);
  std::unique_lock l(bm);
  ASSERT_TRUE(grew.wait_for(l, 10s, [&] { return batches.size() >= 3; }));
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"m1", "m2", "m3"}, {"m4"}, {"m5"}}));
  EXPECT_EQ(handledNow(), (std::vector<std::string>{"busy", "r1"}));
}

// The loop goes on without a batch past the watchdog, and that batch may still hand a stanza to a
// handler: a later batch of its chat waits for it to end, one of another chat runs meanwhile.
TEST_F(LoopFixture, ABatchPastTheWatchdogKeepsItsChatsOrder) {
  gatedBatchesOfOne();
  settings.handlerWatchTicks = 1;
  auto passWatchdog = [&](const char* id) {
    waitWatching();
    clock.advance(30s);
    ASSERT_TRUE(log->waitCount(std::string("Continuing handling of message#") + id, 1)) << log->dump();
  };
  Signal a1;
  gate("a1", a1);
  start();
  ASSERT_TRUE(queue.send(Context::background(), chatMessage("a1")));
  passWatchdog("a1");
  waitUnwatched();
  ASSERT_TRUE(queue.send(Context::background(), chatMessage("a2")));
  ASSERT_TRUE(queue.send(Context::background(), chatMessage("b1", "b@s.whatsapp.net")));
  passWatchdog("a2");  // a2 waits for a1
  waitHandled(1);
  EXPECT_EQ(handledNow(), std::vector<std::string>{"b1"}) << "another chat is not held up";
  a1.fire();
  waitHandled(3);
  EXPECT_EQ(handledNow(), (std::vector<std::string>{"b1", "a1", "a2"}));
}

// A batch still runs when its connection ends, watched or not: the next connection's loop holds
// a batch of its chat until it has ended, and runs one of another chat meanwhile.
TEST_F(LoopFixture, ABatchStillRunningKeepsItsChatsOrderAcrossAReconnect) {
  gatedBatchesOfOne();
  settings.handlerWatchTicks = 1;
  running = std::make_shared<RunningBatches>();
  for (const bool pastWatchdog : {false, true}) {
    SCOPED_TRACE(pastWatchdog ? "left past the watchdog, then the connection ended"
                              : "the connection ended in its middle");
    const std::string a1 = pastWatchdog ? "w-a1" : "c-a1", a2 = a1.substr(0, 2) + "a2", b1 = a1.substr(0, 2) + "b1";
    const size_t before = handledNow().size();
    Signal first;
    gate(a1, first);
    if (loops == 0) start();
    waitUnwatched();  // the last case's watch is over
    ASSERT_TRUE(queue.send(Context::background(), chatMessage(a1, "a@s.whatsapp.net")));
    waitWatching();
    if (pastWatchdog) {
      clock.advance(30s);
      ASSERT_TRUE(log->waitCount("Continuing handling of message#" + a1, 1)) << log->dump();
      waitUnwatched();
    }
    reconnect();
    ASSERT_TRUE(queue.send(Context::background(), chatMessage(a2, "a@s.whatsapp.net")));
    ASSERT_TRUE(queue.send(Context::background(), chatMessage(b1, "b@s.whatsapp.net")));
    waitWatching();  // a2 waits for a1, and the loop goes on without it
    clock.advance(30s);
    ASSERT_TRUE(log->waitCount("Continuing handling of message#" + a2, 1)) << log->dump();
    waitHandled(before + 1);
    EXPECT_EQ(handledNow().back(), b1) << "another chat is not held up";
    first.fire();
    waitHandled(before + 3);
    auto got = handledNow();
    EXPECT_EQ(std::vector<std::string>(got.begin() + before, got.end()), (std::vector<std::string>{b1, a1, a2}));
  }
}

// A batch that never ends holds its chat for handlerChatHold after its watch ended, whether the
// loop left it past the watchdog or its connection ended in its middle. Meanwhile each later
// batch of the chat waits in a task of its own; once the hold is over they all run, in arrival
// order, with one warning, no task is left waiting, and a batch after them runs at once.
TEST_F(LoopFixture, ABatchThatNeverEndsHoldsItsChatForABoundedTime) {
  gatedBatchesOfOne();
  settings.handlerWatchTicks = 1;
  settings.handlerChatHold = 1h;
  running = std::make_shared<RunningBatches>();
  constexpr size_t kLater = 20;
  size_t cases = 0;
  for (const bool reconnects : {false, true}) {
    SCOPED_TRACE(reconnects ? "its connection ended in its middle" : "left past the watchdog");
    const std::string p = reconnects ? "c-" : "w-";
    const size_t before = handledNow().size();
    gate(p + "stuck", Signal());  // fired only when the test ends
    if (loops == 0) start();
    waitUnwatched();
    ASSERT_TRUE(queue.send(Context::background(), chatMessage(p + "stuck")));
    waitWatching();
    if (reconnects) {
      reconnect();
    } else {
      clock.advance(settings.handlerWatchTick);
      ASSERT_TRUE(log->waitCount("Continuing handling of message#" + p + "stuck", 1)) << log->dump();
    }
    const TimePoint left = clock.now();
    for (size_t i = 0; i < kLater; ++i) {
      waitUnwatched(i);
      ASSERT_TRUE(queue.send(Context::background(), chatMessage(p + std::to_string(i))));
      // Its task waits for the stuck batch (a timer due when the hold is over) and the loop
      // watches it (its ticker) until the watchdog lets it go on.
      while (clock.pending() != i + 2) std::this_thread::yield();
      clock.advance(settings.handlerWatchTick);
      ASSERT_TRUE(log->waitCount("Continuing handling of message#" + p + std::to_string(i), 1)) << log->dump();
    }
    waitUnwatched(kLater);
    EXPECT_EQ(running->waiting(), kLater);
    EXPECT_EQ(handledNow().size(), before) << "the chat is held";

    clock.set(left + settings.handlerChatHold);
    waitHandled(before + kLater);
    auto got = handledNow();
    std::vector<std::string> want;
    for (size_t i = 0; i < kLater; ++i) want.push_back(p + std::to_string(i));
    EXPECT_EQ(std::vector<std::string>(got.begin() + before, got.end()), want);
    EXPECT_EQ(running->waiting(), 0u);
    EXPECT_EQ(log->count("while an earlier batch of its chat still runs"), ++cases) << log->dump();

    ASSERT_TRUE(queue.send(Context::background(), chatMessage(p + "after")));
    waitHandled(before + kLater + 1);
    EXPECT_EQ(handledNow().back(), p + "after");
  }
}

// The client's stop ends a later batch's wait for an earlier one of its chat at once: it is not
// handled (nothing of it was answered, so the server sends it again) and no task is left waiting.
TEST_F(LoopFixture, AStopEndsTheWaitForAnEarlierBatchOfTheChat) {
  gatedBatchesOfOne();
  settings.handlerWatchTicks = 1;
  running = std::make_shared<RunningBatches>();
  gate("stuck", Signal());
  start();
  ASSERT_TRUE(queue.send(Context::background(), chatMessage("stuck")));
  waitWatching();
  clock.advance(settings.handlerWatchTick);
  ASSERT_TRUE(log->waitCount("Continuing handling of message#stuck", 1)) << log->dump();
  waitUnwatched();
  ASSERT_TRUE(queue.send(Context::background(), chatMessage("later")));
  while (clock.pending() != 2) std::this_thread::yield();  // its hold timer and the loop's ticker
  ASSERT_EQ(running->waiting(), 1u);
  evt.second();
  ASSERT_TRUE(log->waitCount("Not handling message#later: the client stopped", 1)) << log->dump();
  EXPECT_EQ(running->waiting(), 0u);
  EXPECT_TRUE(handledNow().empty());
}

TEST(HandlerQueueOverflow, BeyondItsLimitAStanzaIsDroppedWithAnError) {
  auto log = std::make_shared<RecordingLogger>();
  StanzaQueue q(1, 2);
  auto [ctx, cancel] = Context::background().withCancel();
  for (const char* id : {"a", "b", "c", "d"}) enqueueNode(log, ctx, q, node("presence", id));
  EXPECT_EQ(q.overflowing(), 2u);
  EXPECT_EQ(log->count("Handler queue overflow holds 2 stanzas, dropping presence d"), 1u);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back((*q.recv(Context::background()))->AttrGetter().OptionalString("id"));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  cancel();
}

// A thread the system refuses is no failure of the caller: the task waits in the pool and runs
// once a thread is free.
TEST(Pool, ARefusedThreadNeverThrowsAndItsTaskStillRuns) {
  Signal release;
  std::atomic<int> ran{0};
  auto gated = [&ran, release] {
    release.wait();
    ++ran;
  };
  // A thread of the pool busy on the gate (made now, or an idle one): once free, it takes what waits.
  go(gated);
  int submitted = 1;
  std::atomic<bool> refuse{true};
  setPoolThreadStarterForTesting([&refuse](std::function<void()> body) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  const size_t failuresBefore = poolStartFailures();
  // Idle threads take the next tasks (and stay busy on the gate); then one needs a new thread.
  while (poolStartFailures() == failuresBefore && submitted < 10000) {
    EXPECT_NO_THROW(go(gated));
    ++submitted;
  }
  EXPECT_GT(poolStartFailures(), failuresBefore);
  refuse = false;
  setPoolThreadStarterForTesting({});
  release.fire();
  for (int i = 0; i < 5000 && ran < submitted; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), submitted) << "the refused task ran on a thread that came free";
}

TEST(HandlerQueueOverflow, WaitsInItsOwnTaskAndDropsOnceClosed) {
  auto log = std::make_shared<RecordingLogger>();
  StanzaQueue q(2);
  auto [ctx, cancel] = Context::background().withCancel();
  enqueueNode(log, ctx, q, node("a"));
  enqueueNode(log, ctx, q, node("b"));
  enqueueNode(log, ctx, q, node("c"));  // full: waits in a task of its own
  EXPECT_EQ(log->count("Handler queue is full, message ordering is no longer guaranteed"), 1u);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back((*q.recv(Context::background()))->Tag);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));

  enqueueNode(log, ctx, q, node("d"));
  enqueueNode(log, ctx, q, node("e"));
  cancel();
  enqueueNode(log, ctx, q, node("f"));  // full and the connection is gone: no line, dropped
  EXPECT_EQ(log->count("Handler queue is full"), 1u);
}

TEST(KeepAlive, FailureCountsRestoreAndReset) {
  ManualClock clock;
  const TimePoint start = clock.now();
  KeepAliveTracker t(start, 180s);
  struct Step {
    Duration at;  // since start
    bool success;
    bool timedOut;
    int64_t count;
    bool restored, reset;
  };
  const Step steps[] = {
      {25s, true, false, 0, false, false},  // a success gives no event
      {50s, false, true, 1, false, false},  // LastSuccess: 25 s
      {75s, false, true, 2, false, false},  {100s, false, true, 3, false, false},
      {200s, false, true, 4, false, false},  // 175 s without answer: not yet
      {206s, false, true, 5, false, true},   // more than 180 s: reset
      {230s, false, true, 6, false, true},   // and again while still beyond the limit
      {255s, true, false, 0, true, false},   // the first answer after misses
      {280s, true, false, 0, false, false},
  };
  for (const Step& s : steps) {
    auto out = t.record(s.success, start + s.at, true);
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.at).count());
    EXPECT_EQ(out.timedOut, s.timedOut);
    EXPECT_EQ(out.errorCount, s.count);
    EXPECT_EQ(out.restored, s.restored);
    EXPECT_EQ(out.reset, s.reset);
    if (s.timedOut) {
      EXPECT_EQ(out.lastSuccess, start + 25s);
    }
  }
  KeepAliveTracker noReconnect(start, 180s);
  EXPECT_FALSE(noReconnect.record(false, start + 500s, false).reset) << "without auto-reconnect misses only report";
}

TEST(KeepAlive, PauseIsUniformWholeMillisecondsInRange) {
  ClientSettings s;
  std::mt19937_64 rng(7);
  Duration lo = Duration::max(), hi = Duration::min();
  for (int i = 0; i < 20000; ++i) {
    Duration d = keepAlivePause(s, rng);
    ASSERT_EQ(d % std::chrono::milliseconds(1), Duration::zero());
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_GE(lo, 20000ms);
  EXPECT_LT(lo, 20100ms);
  EXPECT_LE(hi, 29999ms);
  EXPECT_GT(hi, 29900ms);
}

}  // namespace
}  // namespace tandri
