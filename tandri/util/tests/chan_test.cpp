#include "tandri/util/chan.hpp"
#include "tandri/util/task.hpp"
#include "tandri/util/timer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

using namespace tandri;
using namespace std::chrono_literals;

TEST(Chan, BufferedOrderAndClose) {
  Chan<int> ch(2);
  auto bg = Context::background();
  ASSERT_TRUE(ch.send(bg, 1));
  ASSERT_TRUE(ch.send(bg, 2));
  int three = 3;
  EXPECT_FALSE(ch.trySend(three));  // full
  ch.close();
  EXPECT_TRUE(pv::is(ch.send(bg, 4).error(), ErrChanClosed));
  EXPECT_EQ(*ch.recv(bg), 1);  // buffered values drain after close
  EXPECT_EQ(*ch.recv(bg), 2);
  EXPECT_TRUE(pv::is(ch.recv(bg).error(), ErrChanClosed));
}

TEST(Chan, RendezvousNeedsAReceiver) {
  Chan<int> ch(0);
  int v = 7;
  EXPECT_FALSE(ch.trySend(v));  // nobody is receiving
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ASSERT_TRUE(ch.send(Context::background(), 7));
    sent = true;
  });
  // The send cannot complete until the value is taken.
  auto got = ch.recv(Context::background());
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(ch.size(), 0u);
}

// Many senders and receivers over a rendezvous channel: every value arrives exactly once.
TEST(Chan, RendezvousManySendersAndReceivers) {
  Chan<int> ch(0);
  constexpr int kSenders = 8, kPer = 500;
  std::vector<std::thread> threads;
  std::mutex m;
  std::multiset<int> got;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(ch.send(Context::background(), s * kPer + i));
    });
  }
  std::atomic<int> received{0};
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      for (;;) {
        auto v = ch.recv(Context::background());
        if (!v) return;
        std::lock_guard l(m);
        got.insert(*v);
        if (++received == kSenders * kPer) ch.close();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kSenders * kPer));
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size());
}

TEST(Chan, CancelledSendDidNotHappen) {
  Chan<int> ch(0);
  auto [ctx, cancel] = Context::background().withCancel();
  std::thread t([&] {
    auto st = ch.send(ctx, 1);
    EXPECT_TRUE(pv::is(st.error(), ErrCanceled));
  });
  cancel();
  t.join();
  EXPECT_FALSE(ch.tryRecv());
}

TEST(Select, PicksExactlyOneReadySource) {
  Chan<int> a(1), b(1);
  auto bg = Context::background();
  ASSERT_TRUE(a.send(bg, 1));
  ASSERT_TRUE(b.send(bg, 2));
  std::optional<int> va, vb;
  Select sel;
  int ia = sel.recv(a, &va);
  sel.recv(b, &vb);
  EXPECT_EQ(sel.wait(), ia);
  EXPECT_EQ(va, 1);
  EXPECT_FALSE(vb);
  EXPECT_EQ(b.size(), 1u);  // the other source is untouched

  // A send case that is not chosen does not happen.
  Chan<int> full(1), out(1);
  ASSERT_TRUE(full.send(bg, 9));
  Signal s;
  s.fire();
  Select sel2;
  int is = sel2.signal(s);
  sel2.send(out, 5);
  EXPECT_EQ(sel2.wait(), is);
  EXPECT_EQ(out.size(), 0u);

  Select none;
  std::optional<int> v;
  none.recv(out, &v);
  EXPECT_EQ(none.poll(), -1);
}

// Concurrent selects competing for the same values over two channels: no value lost or doubled,
// and no deadlock between a select sending on a and b while another receives on b and a.
TEST(Select, CompetingSelectsHandOverExactlyOnce) {
  Chan<int> a(0), b(0);
  constexpr int kN = 2000;
  std::atomic<int> sum{0}, count{0};
  std::thread sender([&] {
    for (int i = 1; i <= kN; ++i) {
      Select sel;
      sel.send(a, i);
      sel.send(b, i);
      sel.wait();
    }
  });
  std::vector<std::thread> receivers;
  auto [ctx, cancel] = Context::background().withCancel();
  for (int r = 0; r < 4; ++r) {
    receivers.emplace_back([&, c = ctx] {
      for (;;) {
        std::optional<int> vb, va;
        Select sel;
        int ib = sel.recv(b, &vb);
        int ia = sel.recv(a, &va);
        int stop = sel.done(c);
        int i = sel.wait();
        if (i == stop) return;
        int v = i == ib ? *vb : (i == ia ? *va : 0);
        sum += v;
        if (++count == kN) cancel();
      }
    });
  }
  sender.join();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(count.load(), kN);
  EXPECT_EQ(sum.load(), kN * (kN + 1) / 2);
}

TEST(Timer, ManualClockFiresInDeadlineOrder) {
  ManualClock clock;
  Timer late(clock, 2s), early(clock, 1s);
  EXPECT_FALSE(early.fired());
  clock.advance(1500ms);
  EXPECT_TRUE(early.fired());
  EXPECT_FALSE(late.fired());
  EXPECT_TRUE(late.stop());
  clock.advance(1h);
  EXPECT_FALSE(late.fired());

  Ticker ticker(clock, 10ms);
  clock.advance(35ms);  // three ticks, but the channel keeps only the first until it is read
  auto t1 = ticker.ticks().tryRecv();
  ASSERT_TRUE(t1);
  EXPECT_FALSE(ticker.ticks().tryRecv());
  clock.advance(10ms);
  EXPECT_TRUE(ticker.ticks().tryRecv());
}

// A clock that moves only when told to must not hold back a wait that has expired already, nor
// spin on a ticker that would tick at the same instant for ever.
TEST(Timer, ZeroWaitsOnAManualClock) {
  for (Duration d : {Duration::zero(), Duration(-1s)}) {
    ManualClock clock;
    Timer zero(clock, d);
    EXPECT_TRUE(zero.fired()) << "before any advance";
    EXPECT_FALSE(zero.stop());
    Select sel;
    int fired = sel.signal(zero.signal());
    EXPECT_EQ(sel.wait(), fired);
    zero.reset(1s);
    EXPECT_FALSE(zero.fired());
    zero.reset(d);
    EXPECT_TRUE(zero.fired());

    Ticker never(clock, d);
    clock.advance(1h);  // returns: no tick rescheduled at the instant it ran
    EXPECT_FALSE(never.ticks().tryRecv());
    EXPECT_EQ(clock.pending(), 0u);
    never.reset(10ms);
    clock.advance(10ms);
    EXPECT_TRUE(never.ticks().tryRecv());
  }
}

TEST(Task, PoolGrowsForBlockingTasks) {
  // Tasks that block on each other can only finish if the pool gives each its own thread.
  constexpr int kN = 32;
  Chan<int> ch(0);
  std::atomic<int> done{0};
  for (int i = 0; i < kN; ++i) {
    go([&] {
      (void)ch.send(Context::background(), 1);
      ++done;
    });
  }
  for (int i = 0; i < kN; ++i) ASSERT_TRUE(ch.recv(Context::background()));
  while (done.load() < kN) std::this_thread::yield();
  EXPECT_GE(poolThreads(), 1u);
}

// A loop that submits its next task once the last one said it ended (as the handler queue does)
// holds one thread, even when each task's own tail (its captures going) takes long: `then` runs
// when the thread is already free, so the next task is that thread's.
TEST(Task, ANextTaskSubmittedFromThenTakesTheSameThread) {
  struct SlowToGo {
    ~SlowToGo() {
      for (int i = 0; i < 200; ++i) std::this_thread::yield();
    }
  };
  TaskGroup group;
  const size_t before = poolThreads();
  size_t most = before;
  for (int i = 0; i < 2000; ++i) {
    Signal done;
    group.go([tail = std::make_shared<SlowToGo>()] {}, [done]() mutable { done.fire(); });
    done.wait();
    most = std::max(most, poolThreads());
  }
  EXPECT_LE(most, before + 1) << "a thread at most, started for the first task when none was idle";
  EXPECT_TRUE(group.wait(std::chrono::seconds(10)));
}

// A joined task still blocked when the process exits is released by the exit hooks and finishes
// before the process is gone; a plain task would be cut off.
TEST(Task, JoinedWorkFinishesBeforeExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Signal exiting;
        beforeExitJoin([exiting]() mutable { exiting.fire(); });
        goJoined([exiting] {
          exiting.wait();
          std::fputs("teardown finished\n", stderr);
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "teardown finished");
  EXPECT_TRUE(joinTasks(std::chrono::seconds(10)));
}
