// Synchronisation beyond std::mutex: a resettable event, a weighted semaphore and a reader-writer
// lock whose read side is re-entrant.
//
// Every primitive here may be destroyed by a thread as soon as its own wait has returned and it
// holds nothing: the thread that woke it touches the object no more once the wake is visible.
// `waiting()` counts the threads blocked in the primitive, so tests can tell that a thread has
// reached its wait instead of sleeping for it.
#pragma once

#include "common/error.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/signal.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tandri {

// Set/reset flag that tasks can wait for. wait() returns at once while set.
class Event {
 public:
  void set();
  void reset();
  bool IsSet() const;
  // Ok once set; the context's error when it ends first.
  pv::Status wait(const Context& ctx) const;
  // The signal of the current set period (fires on the next set()).
  Signal signal() const;

 private:
  mutable std::mutex m_;
  bool set_ = false;
  Signal sig_;
};

// Weighted semaphore with FIFO fairness: a large request at the head is not overtaken by smaller
// ones behind it. An acquire whose context ends gives up without holding anything.
class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(int64_t size) : size_(size) {}
  pv::Status acquire(const Context& ctx, int64_t n = 1);
  bool tryAcquire(int64_t n = 1);
  void release(int64_t n = 1);
  size_t waiting() const;

 private:
  struct Wait {
    int64_t n;
    detail::WaiterPtr w;
  };
  void grantLocked();
  mutable std::mutex m_;
  const int64_t size_;
  int64_t cur_ = 0;
  std::deque<Wait> waiters_;
};

// Gives back what a caller acquired of a semaphore when it goes out of scope; holds nothing for a
// null semaphore.
class SemaphoreRelease {
 public:
  explicit SemaphoreRelease(std::shared_ptr<WeightedSemaphore> s, int64_t n = 1) : s_(std::move(s)), n_(n) {}
  ~SemaphoreRelease() {
    if (s_) s_->release(n_);
  }
  SemaphoreRelease(const SemaphoreRelease&) = delete;
  SemaphoreRelease& operator=(const SemaphoreRelease&) = delete;

 private:
  std::shared_ptr<WeightedSemaphore> s_;
  int64_t n_;
};

// Reader-writer lock. Writers are preferred (a waiting writer holds back new readers), except that
// a thread that already holds the read side may take it again: event dispatch re-enters the read
// side from inside a handler, and without this a writer arriving in between would deadlock it.
// Satisfies the standard Lockable and SharedLockable requirements.
class RecursiveSharedMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  // The read side for a thread that holds a lock which a current reader may be waiting for: it
  // waits only while a writer holds the lock, not for writers that are waiting (they wait for
  // every reader, this one included). Such a thread waiting behind a waiting writer would close
  // a cycle: the writer waits for the reader, the reader for the caller's lock. Writers still get
  // in once no reader holds the lock, so this starves them only if such readers overlap without
  // end. Released with unlock_shared.
  void lock_shared_ahead_of_writers();
  void unlock_shared();
  // Readers and writers blocked taking the lock.
  size_t waiting() const;

 private:
  void lockShared(bool aheadOfWriters);

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::thread::id, int> readers_;
  int writersWaiting_ = 0;
  int readersWaiting_ = 0;
  bool writer_ = false;
};

}  // namespace tandri
