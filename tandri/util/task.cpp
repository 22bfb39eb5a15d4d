#include "tandri/util/task.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

namespace tandri {

namespace {

class Pool {
 public:
  void submit(std::function<void()> fn, std::function<void()> then) noexcept {
    std::lock_guard l(m_);
    try {
      queue_.push_back({std::move(fn), std::move(then)});
    } catch (...) {
      ++unstarted_;  // out of memory: the task is lost, the caller goes on
      return;
    }
    // Every queued task needs a thread of its own: idle ones first, then new ones.
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
      return;
    }
    // A thread that cannot be made (the process is out of threads or address space) leaves the
    // task queued: a thread of the pool that finishes its task takes it, and so does the next one
    // made (with no thread in the pool at all, that is the next `go`).
    // Nothing is thrown at the caller, which is often a connection's consumer thread.
    try {
      startThread_([this] { loop(); });
      ++threads_;
    } catch (...) {
      ++unstarted_;
    }
  }
  size_t threads() {
    std::lock_guard l(m_);
    return threads_;
  }
  size_t unstarted() {
    std::lock_guard l(m_);
    return unstarted_;
  }
  void setStarter(ThreadStarter s) {
    std::lock_guard l(m_);
    startThread_ = s ? std::move(s) : ThreadStarter(detachedThread);
  }

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      while (!queue_.empty()) {
        Task t = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        t.fn();
        t.fn = nullptr;
        l.lock();
        if (t.then) {
          // Free before `then` says so: a task submitted now is this thread's (it takes it from
          // the queue below, or an idle one woken for it does), not a new thread's.
          ++idle_;
          l.unlock();
          t.then();
          t.then = nullptr;
          l.lock();
          --idle_;
        }
      }
      ++idle_;
      bool woke = cv_.wait_for(l, std::chrono::seconds(30), [&] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
  }
  static void detachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

  std::mutex m_;
  std::condition_variable cv_;
  struct Task {
    std::function<void()> fn, then;
  };
  std::deque<Task> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  size_t unstarted_ = 0;
  ThreadStarter startThread_ = detachedThread;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detached threads may still use it at exit
  return *p;
}

class Joins;
Joins& joins();

// Joined work and the exit handler that waits for it. Never destroyed: it is used during exit.
class Joins {
 public:
  void add() {
    std::call_once(installed_, [] {
      // OpenSSL registers its clean-up with atexit when it first initialises. Initialising it here,
      // before our own registration, orders our handler first (atexit runs handlers in reverse).
      OPENSSL_init_crypto(0, nullptr);
      std::atexit([] { joins().atExit(); });
    });
    std::lock_guard l(m_);
    ++live_;
  }
  void done() {
    std::lock_guard l(m_);
    // Notified under the lock: the waiter may be the exiting thread, which then tears everything
    // down.
    if (--live_ == 0) cv_.notify_all();
  }
  void hook(std::function<void()> fn) {
    std::lock_guard l(m_);
    hooks_.push_back(std::move(fn));
  }
  bool wait(std::chrono::nanoseconds timeout) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return live_ == 0; });
  }
  size_t live() {
    std::lock_guard l(m_);
    return live_;
  }

 private:
  void atExit() {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard l(m_);
      hooks = hooks_;
    }
    for (auto& h : hooks) h();
    (void)wait(ExitJoinTimeout);
  }
  std::once_flag installed_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t live_ = 0;
  std::vector<std::function<void()>> hooks_;
};

Joins& joins() {
  static Joins* j = new Joins();
  return *j;
}

}  // namespace

void go(std::function<void()> fn) noexcept { pool().submit(std::move(fn), nullptr); }
void go(std::function<void()> fn, std::function<void()> then) noexcept { pool().submit(std::move(fn), std::move(then)); }
size_t poolThreads() { return pool().threads(); }
size_t poolStartFailures() { return pool().unstarted(); }
void setPoolThreadStarterForTesting(ThreadStarter start) { pool().setStarter(std::move(start)); }

ExitJoin::ExitJoin() { joins().add(); }
ExitJoin::~ExitJoin() {
  if (live_) joins().done();
}

void goJoined(std::function<void()> fn, std::function<void()> then) {
  go(
      [join = std::make_shared<ExitJoin>(), fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // what the task captured goes before the join is released
        join.reset();
      },
      std::move(then));
}

struct TaskGroup::State {
  std::mutex m;
  std::condition_variable cv;
  size_t live = 0;
};

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

void TaskGroup::go(std::function<void()> fn, std::function<void()> then) const {
  {
    std::lock_guard l(s_->m);
    ++s_->live;
  }
  goJoined(
      [s = s_, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // as goJoined: the captures go first
        std::lock_guard l(s->m);
        if (--s->live == 0) s->cv.notify_all();
      },
      std::move(then));
}

bool TaskGroup::wait(std::chrono::nanoseconds timeout) const {
  std::unique_lock l(s_->m);
  return s_->cv.wait_for(l, timeout, [&] { return s_->live == 0; });
}

void beforeExitJoin(std::function<void()> fn) { joins().hook(std::move(fn)); }
bool joinTasks(std::chrono::nanoseconds timeout) { return joins().wait(timeout); }
size_t joinedWork() { return joins().live(); }

}  // namespace tandri
