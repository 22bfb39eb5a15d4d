#include "tandri/util/chan.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>

using namespace tandri;
using namespace std::chrono_literals;

namespace {
const ContextKey<std::string> kTxKey{"tx"};
const ContextKey<int> kOtherKey{"other"};

// Until another thread has reached a wait that the primitive reports: no guessed sleep.
template <class F>
void waitUntil(F&& reached) {
  while (!reached()) std::this_thread::yield();
}
}  // namespace

TEST(Context, CancelReachesChildrenAndWakesEveryWait) {
  auto [parent, cancel] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto grandchild = child.withValue(kOtherKey, 1);
  auto [sibling, cancelSibling] = parent.withTimeout(1h);

  // Blocked waits of every kind on the descendants.
  Chan<int> ch(0), other(0);
  Event ev;
  WeightedSemaphore sem(1);
  ASSERT_TRUE(sem.tryAcquire());
  std::vector<std::thread> waits;
  std::atomic<int> woke{0};
  waits.emplace_back([&, c = grandchild] { if (pv::is(ch.recv(c).error(), ErrCanceled)) ++woke; });
  waits.emplace_back([&, c = sibling] { if (pv::is(other.send(c, 1).error(), ErrCanceled)) ++woke; });
  waits.emplace_back([&, c = child] { if (pv::is(ev.wait(c).error(), ErrCanceled)) ++woke; });
  waits.emplace_back([&, c = grandchild] { if (pv::is(sem.acquire(c).error(), ErrCanceled)) ++woke; });
  waits.emplace_back([&, c = child] { c.wait(); ++woke; });

  cancelChild();  // only the child's subtree ends
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  cancel();
  for (auto& t : waits) t.join();
  EXPECT_EQ(woke.load(), 5);
  EXPECT_TRUE(sibling.done());
  EXPECT_TRUE(pv::is(sibling.err(), ErrCanceled));
  // The abandoned acquire holds nothing.
  sem.release();
  EXPECT_TRUE(sem.tryAcquire());

  // A child of a context that is already done is done at once.
  auto [late, cancelLate] = parent.withCancel();
  EXPECT_TRUE(late.done());
}

TEST(Context, DeadlineOnManualClock) {
  ManualClock clock;
  auto [outer, cancelOuter] = Context::background().withTimeout(10s, clock);
  auto [inner, cancelInner] = outer.withTimeout(1h, clock);  // the parent's earlier deadline wins
  EXPECT_EQ(*inner.deadline(), *outer.deadline());
  auto [shorter, cancelShorter] = outer.withTimeout(2s, clock);

  std::atomic<bool> woke{false};
  std::thread t([&, c = shorter] {
    c.wait();
    woke = true;
  });
  clock.advance(1999ms);
  EXPECT_FALSE(shorter.done());
  clock.advance(1ms);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(pv::is(shorter.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(outer.done());
  clock.advance(8s);
  EXPECT_TRUE(pv::is(inner.err(), ErrDeadlineExceeded));

  auto [past, c2] = Context::background().withDeadline(clock.now() - 1s, clock);
  EXPECT_TRUE(pv::is(past.err(), ErrDeadlineExceeded));
  // Cancelling releases the timer.
  auto [x, cancelX] = Context::background().withTimeout(1h, clock);
  size_t before = clock.pending();
  cancelX();
  EXPECT_EQ(clock.pending(), before - 1);
}

TEST(Context, ValuesAndWithoutCancel) {
  auto [ctx, cancel] = Context::background().withValue(kTxKey, std::string("tx1")).withCancel();
  auto inner = ctx.withValue(kOtherKey, 7).withValue(kTxKey, std::string("tx2"));
  EXPECT_EQ(*inner.value(kTxKey), "tx2");
  EXPECT_EQ(*ctx.value(kTxKey), "tx1");
  EXPECT_EQ(ctx.value(kOtherKey), nullptr);
  auto kept = inner.withoutCancel();
  cancel();
  EXPECT_TRUE(inner.done());
  EXPECT_FALSE(kept.done());
  EXPECT_EQ(*kept.value(kOtherKey), 7);
  EXPECT_FALSE(kept.deadline());
}

TEST(WeightedSemaphore, FifoFairnessAndGiveUp) {
  WeightedSemaphore sem(4);
  auto bg = Context::background();
  ASSERT_TRUE(sem.acquire(bg, 3));
  // A large request waits at the head; a small one behind it must not overtake it even though
  // it would fit.
  std::atomic<int> order{0}, bigAt{0}, smallAt{0};
  std::thread big([&] {
    ASSERT_TRUE(sem.acquire(bg, 4));
    bigAt = ++order;
    sem.release(4);
  });
  waitUntil([&] { return sem.waiting() == 1; });  // big has queued
  std::thread small([&] {
    ASSERT_TRUE(sem.acquire(bg, 1));
    smallAt = ++order;
    sem.release(1);
  });
  waitUntil([&] { return sem.waiting() == 2; });  // small queued behind it instead of overtaking
  EXPECT_EQ(order.load(), 0);
  sem.release(3);
  big.join();
  small.join();
  EXPECT_EQ(bigAt.load(), 1);
  EXPECT_EQ(smallAt.load(), 2);

  // A head request that gives up lets the ones behind it through.
  ASSERT_TRUE(sem.acquire(bg, 2));
  auto [ctx, cancel] = bg.withCancel();
  std::thread giveUp([&, c = ctx] { EXPECT_FALSE(sem.acquire(c, 4)); });
  waitUntil([&] { return sem.waiting() == 1; });
  std::atomic<bool> got{false};
  std::thread behind([&] {
    ASSERT_TRUE(sem.acquire(bg, 2));
    got = true;
  });
  cancel();
  giveUp.join();
  behind.join();
  EXPECT_TRUE(got);
  // A request larger than the semaphore can only end with its context.
  auto [c3, cancel3] = bg.withTimeout(5ms);
  EXPECT_TRUE(pv::is(sem.acquire(c3, 5).error(), ErrDeadlineExceeded));
}

TEST(RecursiveSharedMutex, ReadSideReentersWhileWriterWaits) {
  RecursiveSharedMutex mu;
  std::atomic<bool> writerDone{false};
  mu.lock_shared();
  std::thread writer([&] {
    std::unique_lock l(mu);
    writerDone = true;
  });
  waitUntil([&] { return mu.waiting() == 1; });
  // A dispatch from inside a dispatch: must not deadlock behind the waiting writer.
  {
    std::shared_lock again(mu);
    EXPECT_FALSE(writerDone);
  }
  EXPECT_FALSE(writerDone);
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(writerDone);

  // A new reader on another thread waits for a waiting writer (writers are not starved).
  mu.lock();
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    std::shared_lock l(mu);
    readerIn = true;
  });
  waitUntil([&] { return mu.waiting() == 1; });
  EXPECT_FALSE(readerIn);
  mu.unlock();
  reader.join();
  EXPECT_TRUE(readerIn);
}

// A reader that holds a lock another reader may be waiting for (a receive batch's dispatch, which
// holds the database's write lock) passes a waiting writer, which would otherwise wait for the
// other reader while that one waits for the batch. It still waits for a writer that holds the
// lock, and every other reader keeps waiting behind the writer.
TEST(RecursiveSharedMutex, AReaderAheadOfWritersPassesOnlyAWaitingWriter) {
  RecursiveSharedMutex mu;
  std::atomic<bool> writerIn{false}, plainIn{false}, plainAfterWriter{false}, aheadIn{false};
  std::atomic<bool> aheadRelease{false};
  mu.lock_shared();  // the outside dispatch, whose handler waits for the batch
  std::thread writer([&] {
    std::unique_lock l(mu);
    writerIn = true;
  });
  waitUntil([&] { return mu.waiting() == 1; });
  std::thread plain([&] {
    std::shared_lock l(mu);
    plainAfterWriter = writerIn.load();
    plainIn = true;
  });
  waitUntil([&] { return mu.waiting() == 2; });
  std::thread ahead([&] {
    mu.lock_shared_ahead_of_writers();
    {
      // Re-entered either way while held, as a handler's nested dispatch does.
      std::shared_lock again(mu);
      mu.lock_shared_ahead_of_writers();
      mu.unlock_shared();
    }
    aheadIn = true;
    waitUntil([&] { return aheadRelease.load(); });
    mu.unlock_shared();
  });
  waitUntil([&] { return aheadIn.load(); });
  EXPECT_FALSE(writerIn);
  EXPECT_FALSE(plainIn) << "a plain reader still waits behind the writer";
  EXPECT_EQ(mu.waiting(), 2u);

  // The writer gets in once both readers are gone, before the plain reader.
  aheadRelease = true;
  ahead.join();
  EXPECT_FALSE(writerIn) << "the first reader still holds";
  mu.unlock_shared();
  writer.join();
  plain.join();
  EXPECT_TRUE(writerIn);
  EXPECT_TRUE(plainIn);
  EXPECT_TRUE(plainAfterWriter);

  // A writer that holds the lock holds back the ahead reader too: the removal of a handler is
  // over before any dispatch runs it again.
  mu.lock();
  std::atomic<bool> late{false};
  std::thread behindHolder([&] {
    mu.lock_shared_ahead_of_writers();
    late = true;
    mu.unlock_shared();
  });
  waitUntil([&] { return mu.waiting() == 1; });
  EXPECT_FALSE(late);
  mu.unlock();
  behindHolder.join();
  EXPECT_TRUE(late);
}
