// Time for the protocol module and the service. Components take a Clock& so tests can replace the
// real clock with a ManualClock: advancing it runs every callback that has come due, in deadline
// order, on the advancing thread, so timer-driven behaviour is deterministic and needs no sleeps.
//
// `schedule` runs a callback at a point on the clock's own time line; the returned id cancels it.
// Callbacks must be short (they run on the clock's timer thread, or inside advance()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tandri {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  using TimerId = uint64_t;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual TimerId schedule(TimePoint at, std::function<void()> fn) = 0;
  // False when the callback already ran or was cancelled before.
  virtual bool cancel(TimerId id) = 0;

  // The process's clock: system time; its timers wait on a monotonic clock, so a change of the
  // wall clock does not stretch or shrink a pending duration.
  static Clock& real();
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(24 * 365 * 50));
  ~ManualClock() override;
  TimePoint now() const override;
  TimerId schedule(TimePoint at, std::function<void()> fn) override;
  bool cancel(TimerId id) override;

  // Moves time forward by d, running due callbacks in deadline order (ties in schedule order);
  // callbacks scheduled by callbacks run too when they fall inside the advanced span.
  void advance(Duration d);
  void set(TimePoint t);
  size_t pending() const;
  // The next deadline, or TimePoint::max() when nothing is scheduled.
  TimePoint nextDeadline() const;
  // Blocks, for at most `realTimeout` of real time, until a timer due exactly at `at` is
  // pending; true when one is. Lets a test advance only once the code under test waits.
  bool waitForTimer(TimePoint at, std::chrono::milliseconds realTimeout) const;

 private:
  struct State;
  State* s_;
};

}  // namespace tandri
