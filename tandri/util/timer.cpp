#include "tandri/util/timer.hpp"

#include <mutex>

namespace tandri {

const pv::Error ErrChanClosed = pv::Error::named("channel closed");

struct Timer::State {
  Clock& clock;
  std::mutex m;
  Clock::TimerId id = 0;
  Signal sig;
  explicit State(Clock& c) : clock(c) {}
  // A wait of zero (or less) has expired already: it fires here rather than when a clock that
  // only moves when told to (ManualClock) is next advanced, which may be never.
  void arm(Duration d) {
    Signal s = sig;
    id = 0;
    if (d <= Duration::zero()) {
      s.fire();
      return;
    }
    id = clock.schedule(clock.now() + std::chrono::duration_cast<TimePoint::duration>(d), [s]() mutable { s.fire(); });
  }
};

Timer::Timer(Clock& clock, Duration d) : s_(std::make_shared<State>(clock)) {
  std::lock_guard l(s_->m);
  s_->arm(d);
}

Timer::~Timer() { stop(); }

bool Timer::stop() {
  std::lock_guard l(s_->m);
  return s_->clock.cancel(s_->id);
}

void Timer::reset(Duration d) {
  std::lock_guard l(s_->m);
  s_->clock.cancel(s_->id);
  s_->sig = Signal();
  s_->arm(d);
}

Signal Timer::signal() const {
  std::lock_guard l(s_->m);
  return s_->sig;
}

struct Ticker::State {
  Clock& clock;
  std::mutex m;
  Clock::TimerId id = 0;
  Duration period{};
  uint64_t generation = 0;
  bool stopped = false;
  explicit State(Clock& c) : clock(c) {}
};

Ticker::Ticker(Clock& clock, Duration period) : s_(std::make_shared<State>(clock)) { reset(period); }

Ticker::~Ticker() { stop(); }

void Ticker::stop() {
  std::lock_guard l(s_->m);
  s_->stopped = true;
  ++s_->generation;
  s_->clock.cancel(s_->id);
}

void Ticker::reset(Duration period) {
  std::lock_guard l(s_->m);
  s_->clock.cancel(s_->id);
  s_->stopped = false;
  s_->period = period;
  scheduleTick(s_, ticks_, ++s_->generation);
}

// Called with s->m held. A period of zero or less never ticks: rescheduling at the same instant
// would keep a ManualClock's advance (or the real clock's timer thread) running ticks for ever.
void Ticker::scheduleTick(const std::shared_ptr<State>& s, Chan<TimePoint> ticks, uint64_t gen) {
  if (s->period <= Duration::zero()) return;
  std::weak_ptr<Ticker::State> weak = s;
  auto at = s->clock.now() + std::chrono::duration_cast<TimePoint::duration>(s->period);
  s->id = s->clock.schedule(at, [weak, ticks, gen, at] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard l(st->m);
    if (st->stopped || st->generation != gen) return;
    TimePoint t = at;
    ticks.trySend(t);  // dropped when the reader has not taken the previous tick
    scheduleTick(st, ticks, gen);
  });
}

}  // namespace tandri
