#include "tandri/util/sync.hpp"

#include "tandri/util/select.hpp"

#include <algorithm>

namespace tandri {

void Event::set() {
  Signal s;
  {
    std::lock_guard l(m_);
    if (set_) return;
    set_ = true;
    s = sig_;
  }
  s.fire();
}

void Event::reset() {
  std::lock_guard l(m_);
  if (!set_) return;
  set_ = false;
  sig_ = Signal();
}

bool Event::IsSet() const {
  std::lock_guard l(m_);
  return set_;
}

Signal Event::signal() const {
  std::lock_guard l(m_);
  return sig_;
}

pv::Status Event::wait(const Context& ctx) const {
  Select sel;
  sel.signal(signal());
  int stop = sel.done(ctx);
  if (sel.wait() == stop) return pv::fail(ctx.err());
  return {};
}

pv::Status WeightedSemaphore::acquire(const Context& ctx, int64_t n) {
  auto w = std::make_shared<detail::Waiter>();
  {
    std::lock_guard l(m_);
    if (size_ - cur_ >= n && waiters_.empty()) {
      cur_ += n;
      return {};
    }
    if (n <= size_) waiters_.push_back({n, w});
  }
  // Index 0 is the grant (claimed by grantLocked), 1 the context. A request larger than the whole
  // semaphore is never queued and can only end with the context.
  ctx.doneSignal().arm(w, 1);
  int idx = w->wait();
  ctx.doneSignal().disarm(w);
  // Either way, take the lock once before returning: the grant is claimed while release() still
  // walks the queue, and a caller may destroy the semaphore as soon as acquire returns.
  std::lock_guard l(m_);
  if (idx == 0) return {};
  const bool wasFront = !waiters_.empty() && waiters_.front().w == w;
  std::erase_if(waiters_, [&](const Wait& x) { return x.w == w; });
  // Leaving the head may unblock smaller requests behind it.
  if (wasFront) grantLocked();
  return pv::fail(ctx.err());
}

bool WeightedSemaphore::tryAcquire(int64_t n) {
  std::lock_guard l(m_);
  if (size_ - cur_ >= n && waiters_.empty()) {
    cur_ += n;
    return true;
  }
  return false;
}

size_t WeightedSemaphore::waiting() const {
  std::lock_guard l(m_);
  return waiters_.size();
}

void WeightedSemaphore::release(int64_t n) {
  std::lock_guard l(m_);
  cur_ -= n;
  grantLocked();
}

void WeightedSemaphore::grantLocked() {
  while (!waiters_.empty()) {
    Wait& front = waiters_.front();
    if (size_ - cur_ < front.n) break;
    if (front.w->claim(0)) cur_ += front.n;  // else its context won: it removes itself
    waiters_.pop_front();
  }
}

// Notifications are sent with m_ held: a woken thread could otherwise take the lock, release it
// and destroy the mutex while the notifying thread is still inside notify_all.

void RecursiveSharedMutex::lock() {
  std::unique_lock l(m_);
  ++writersWaiting_;
  cv_.wait(l, [&] { return !writer_ && readers_.empty(); });
  --writersWaiting_;
  writer_ = true;
}

void RecursiveSharedMutex::unlock() {
  std::lock_guard l(m_);
  writer_ = false;
  cv_.notify_all();
}

size_t RecursiveSharedMutex::waiting() const {
  std::lock_guard l(m_);
  return static_cast<size_t>(writersWaiting_ + readersWaiting_);
}

void RecursiveSharedMutex::lock_shared() { lockShared(false); }

void RecursiveSharedMutex::lock_shared_ahead_of_writers() { lockShared(true); }

void RecursiveSharedMutex::lockShared(bool aheadOfWriters) {
  std::unique_lock l(m_);
  auto me = std::this_thread::get_id();
  auto it = readers_.find(me);
  if (it != readers_.end()) {
    ++it->second;
    return;
  }
  ++readersWaiting_;
  cv_.wait(l, [&] { return !writer_ && (aheadOfWriters || writersWaiting_ == 0); });
  --readersWaiting_;
  readers_[me] = 1;
}

void RecursiveSharedMutex::unlock_shared() {
  std::lock_guard l(m_);
  auto it = readers_.find(std::this_thread::get_id());
  if (it != readers_.end() && --it->second == 0) {
    readers_.erase(it);
    if (readers_.empty()) cv_.notify_all();
  }
}

}  // namespace tandri
