// The hand-over point of every blocking wait in the runtime kit. A blocked operation (a channel
// send or receive, a multi-wait, a semaphore acquire) owns one Waiter and registers it, with a case
// index, on every source it waits for. The first source to claim it wins: `claimWith` runs the
// source's hand-over (moving a value into the waiter's slot) under the waiter's lock and records the
// case, so exactly one source ever completes a wait and the value is in place before the owner wakes.
//
// A rendezvous between two multi-waits must claim both waiters at once (`claimBoth`): the two
// waiter locks are taken together with std::scoped_lock's deadlock avoidance.
//
// Lock order: a source's own lock, then waiter locks. Nothing is locked while a waiter lock is held.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tandri::detail {

class Waiter {
 public:
  template <class F>
  bool claimWith(int index, F&& handOver) {
    std::lock_guard l(m_);
    if (selected_ >= 0) return false;
    handOver();
    selected_ = index;
    cv_.notify_all();
    return true;
  }
  bool claim(int index) {
    return claimWith(index, [] {});
  }
  enum class Pair { Done, SelfTaken, OtherTaken };
  // Claims `self` (may be null: a non-blocking caller with nothing to claim) and `other` together,
  // running handOver only when both were free.
  template <class F>
  static Pair claimBoth(Waiter* self, int selfIndex, Waiter& other, int otherIndex, F&& handOver) {
    if (!self) return other.claimWith(otherIndex, handOver) ? Pair::Done : Pair::OtherTaken;
    std::scoped_lock l(self->m_, other.m_);
    if (self->selected_ >= 0) return Pair::SelfTaken;
    if (other.selected_ >= 0) return Pair::OtherTaken;
    handOver();
    self->selected_ = selfIndex;
    other.selected_ = otherIndex;
    self->cv_.notify_all();
    other.cv_.notify_all();
    return Pair::Done;
  }
  bool claimed() const {
    std::lock_guard l(m_);
    return selected_ >= 0;
  }
  int wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return selected_ >= 0; });
    return selected_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int selected_ = -1;
};

using WaiterPtr = std::shared_ptr<Waiter>;

}  // namespace tandri::detail
