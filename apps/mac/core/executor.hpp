// Executors of the application: a serial queue of jobs with timers and, for the control socket,
// descriptor watches.
//
// `Executor` is what the main actor and the socket's queue offer: jobs posted from any thread run
// one at a time, in posting order; a timer runs its job on the same queue once the executor's clock
// has reached its time. `PollLoop` implements it over poll(2) and an eventfd; it runs either on a
// thread of its own (`start`) or by hand (`runUntil`, `runUntilIdle`), and reads time from a
// `Clock` — the steady clock in the product, a `ManualClock` in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace postvine {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  static Clock& steady();
};

// Virtual time for tests: it stands still until `advance`.
class ManualClock : public Clock {
 public:
  TimePoint now() const override { return TimePoint(Duration(ns_.load())); }
  void advance(Duration d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000};
};

class Executor {
 public:
  using Job = std::function<void()>;
  using TimerId = uint64_t;
  virtual ~Executor() = default;
  virtual void post(Job job) = 0;
  virtual TimerId postAfter(Duration delay, Job job) = 0;
  // A cancelled timer never runs; cancelling one that ran or was cancelled does nothing.
  virtual void cancelTimer(TimerId id) = 0;
  // True on the thread that is running this executor's jobs.
  virtual bool isCurrent() const = 0;
};

class IoExecutor : public Executor {
 public:
  using WatchId = uint64_t;
  // `job` runs on the executor whenever `fd` is readable (or at end of stream / error), until
  // `unwatch`. Called on the executor.
  virtual WatchId watchReadable(int fd, Job job) = 0;
  // The same for writability (a full socket buffer has drained).
  virtual WatchId watchWritable(int fd, Job job) = 0;
  virtual void unwatch(WatchId id) = 0;
  virtual const Clock& clock() const = 0;
};

class PollLoop : public IoExecutor {
 public:
  explicit PollLoop(const Clock& clock = Clock::steady());
  ~PollLoop() override;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  void post(Job job) override;
  TimerId postAfter(Duration delay, Job job) override;
  void cancelTimer(TimerId id) override;
  bool isCurrent() const override;
  WatchId watchReadable(int fd, Job job) override;
  WatchId watchWritable(int fd, Job job) override;
  void unwatch(WatchId id) override;
  const Clock& clock() const override { return clock_; }

  // Runs the loop on a thread of its own until `stop` or destruction.
  void start();
  void stop();

  // By hand: run jobs, due timers and ready descriptors until `done` answers true or `realLimit`
  // of wall time passed waiting for descriptors; answers `done()`. Virtual time is not advanced.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds realLimit = std::chrono::seconds(5));
  // By hand: run whatever is ready now (jobs, due timers, readable descriptors), without waiting.
  void runUntilIdle();

 private:
  struct Timer {
    TimePoint at;
    uint64_t seq;
    Job job;
  };
  // One pass: jobs, due timers, then poll for at most `wait` (negative: until the next timer).
  bool pass(std::chrono::milliseconds wait);

  const Clock& clock_;
  int wakeFd_ = -1;
  mutable std::mutex mu_;
  std::vector<Job> jobs_;
  std::map<TimerId, Timer> timers_;
  struct Watch {
    int fd;
    short events;
    std::shared_ptr<Job> job;
  };
  WatchId addWatch(int fd, short events, Job job);
  std::map<WatchId, Watch> watches_;
  uint64_t nextId_ = 1;
  std::atomic<std::thread::id> runner_{};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace postvine
