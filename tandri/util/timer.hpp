// Timers and tickers on a Clock. A Timer's signal fires once at expiry unless stopped first (a
// duration of zero or less has fired when the constructor returns); a Ticker delivers the tick
// times on a channel of capacity 1 and drops ticks a slow reader misses, so a stalled consumer
// never piles up work (a period of zero or less never ticks).
#pragma once

#include "tandri/util/chan.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/signal.hpp"

#include <memory>

namespace tandri {

class Timer {
 public:
  Timer(Clock& clock, Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // True when the timer was stopped before it fired.
  bool stop();
  // Stops and rearms with a fresh signal.
  void reset(Duration d);
  Signal signal() const;
  bool fired() const { return signal().fired(); }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  const Chan<TimePoint>& ticks() const { return ticks_; }
  void stop();
  void reset(Duration period);

 private:
  struct State;
  static void scheduleTick(const std::shared_ptr<State>& s, Chan<TimePoint> ticks, uint64_t gen);
  std::shared_ptr<State> s_;
  Chan<TimePoint> ticks_{1};
};

}  // namespace tandri
