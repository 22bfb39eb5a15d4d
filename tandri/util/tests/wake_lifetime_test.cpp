// "Wait, then leave scope": a thread whose wait has returned may destroy the primitive at once,
// while the thread that woke it is still inside its wake call. Each row repeats that race many
// times with the primitive on the heap, so ASan sees any touch of freed memory by the waking side.
#include "tandri/util/chan.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <thread>

using namespace tandri;

namespace {

// One primitive with one waiter. wait() runs on the waiter's thread; waiting() and wake() on the
// waking thread, which touches the subject no more after wake().
struct Subject {
  virtual ~Subject() = default;
  virtual void wait() = 0;
  virtual bool waiting() = 0;
  virtual void wake() = 0;
};

struct SignalSubject final : Subject {
  Signal s;
  std::vector<detail::WaiterPtr> others;
  void wait() override { s.wait(); }
  bool waiting() override {
    if (s.waiters() == 0) return false;
    // More waiters behind the first keep fire() busy after the first one woke.
    for (int i = 0; i < 4; ++i) {
      others.push_back(std::make_shared<detail::Waiter>());
      s.arm(others.back(), 0);
    }
    return true;
  }
  void wake() override { s.fire(); }  // on the very object the waiter destroys
};

struct EventSubject final : Subject {
  Event e;
  void wait() override { ASSERT_TRUE(e.wait(Context::background())); }
  bool waiting() override { return e.signal().waiters() > 0; }
  void wake() override { e.set(); }
};

struct SemaphoreSubject final : Subject {
  WeightedSemaphore sem{1};
  SemaphoreSubject() { EXPECT_TRUE(sem.tryAcquire()); }
  void wait() override { ASSERT_TRUE(sem.acquire(Context::background())); }
  bool waiting() override { return sem.waiting() > 0; }
  void wake() override { sem.release(); }
};

struct ChanCloseSubject final : Subject {
  Chan<int> ch{0};
  void wait() override { ASSERT_TRUE(pv::is(ch.recv(Context::background()).error(), ErrChanClosed)); }
  bool waiting() override { return ch.waiting() > 0; }
  void wake() override { ch.close(); }
};

struct ChanSendSubject final : Subject {
  Chan<int> ch{0};
  void wait() override { ASSERT_EQ(*ch.recv(Context::background()), 7); }
  bool waiting() override { return ch.waiting() > 0; }
  void wake() override {
    int v = 7;
    ASSERT_TRUE(ch.trySend(v));
  }
};

struct ContextSubject final : Subject {
  std::pair<Context, Context::CancelFunc> c = Context::background().withCancel();
  void wait() override { c.first.wait(); }
  bool waiting() override { return c.first.doneSignal().waiters() > 0; }
  void wake() override {
    auto cancel = c.second;
    cancel();
  }
};

struct SharedMutexSubject final : Subject {
  RecursiveSharedMutex mu;
  const bool ahead;
  explicit SharedMutexSubject(bool aheadOfWriters = false) : ahead(aheadOfWriters) { mu.lock(); }
  void wait() override {
    if (ahead) {
      mu.lock_shared_ahead_of_writers();
      mu.unlock_shared();
    } else {
      std::shared_lock l(mu);
    }
  }
  bool waiting() override { return mu.waiting() > 0; }
  void wake() override { mu.unlock(); }
};

void race(const std::function<Subject*()>& make, int rounds) {
  std::atomic<Subject*> slot{nullptr};
  std::thread waiter([&] {
    for (int i = 0; i < rounds; ++i) {
      Subject* s;
      while (!(s = slot.exchange(nullptr))) std::this_thread::yield();
      s->wait();
      delete s;
    }
  });
  for (int i = 0; i < rounds; ++i) {
    Subject* s = make();
    slot.store(s);
    while (!s->waiting()) std::this_thread::yield();
    s->wake();
  }
  waiter.join();
}

}  // namespace

TEST(WakeLifetime, WaiterMayDestroyThePrimitiveAtOnce) {
  struct Row {
    const char* name;
    std::function<Subject*()> make;
  };
  const Row rows[] = {
      {"Signal", [] { return new SignalSubject; }},
      {"Event", [] { return new EventSubject; }},
      {"WeightedSemaphore", [] { return new SemaphoreSubject; }},
      {"Chan close", [] { return new ChanCloseSubject; }},
      {"Chan rendezvous", [] { return new ChanSendSubject; }},
      {"Context cancel", [] { return new ContextSubject; }},
      {"RecursiveSharedMutex", [] { return new SharedMutexSubject; }},
      {"RecursiveSharedMutex ahead of writers", [] { return new SharedMutexSubject(true); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    race(r.make, 20000);
  }
}
