/*
 * Keeps pending callbacks in a map sorted by deadline and id, and runs each one once its time has
 * come. RealClock sleeps on its own thread until the first deadline, while ManualClock runs due
 * callbacks inside set(). Both hold a second map from id to deadline, changed under the same
 * mutex, so that cancel() can rebuild the sorted key. A callback runs with that mutex released and
 * may itself schedule or cancel.
 */
#include "tandri/util/clock.hpp"

#include "tandri/util/unix_time.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tandri {

namespace {

// Timers keyed by (deadline, id) so equal deadlines fire in the order they were scheduled.
using Key = std::pair<TimePoint, Clock::TimerId>;

class RealClock final : public Clock {
 public:
  RealClock() : thread_([this] { run(); }) {}
  ~RealClock() override {
    {
      // Setting the flag under the mutex keeps it from slipping in between run()'s test of stop_
      // and its wait, where the wake-up would be lost.
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  TimerId schedule(TimePoint at, std::function<void()> fn) override {
    // Convert to the monotonic clock once, so the wait is immune to wall-clock steps.
    // Times from outside may lie at either end of the range: the sum saturates.
    auto mono = saturatingAdd(std::chrono::steady_clock::now(), saturatingDifference(at, now()));
    std::lock_guard l(m_);
    TimerId id = ++next_;
    timers_.emplace(std::make_pair(mono, id), std::move(fn));
    ids_[id] = mono;
    cv_.notify_all();
    return id;
  }
  bool cancel(TimerId id) override {
    std::lock_guard l(m_);
    auto it = ids_.find(id);
    // Also false while the callback is still running, since run() removes the entry before the
    // call; cancel() does not wait for it to finish.
    if (it == ids_.end()) return false;
    timers_.erase({it->second, id});
    ids_.erase(it);
    return true;
  }

 private:
  using MKey = std::pair<std::chrono::steady_clock::time_point, TimerId>;
  void run() {
    std::unique_lock l(m_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = timers_.begin();
      const auto due = first->first.first;  // a copy: the node may be erased while we wait
      if (due > std::chrono::steady_clock::now()) {
        // schedule() ends this wait early, and the loop then looks at the first timer again, which
        // may be a new and earlier one.
        cv_.wait_until(l, due);
        continue;
      }
      auto fn = std::move(first->second);
      // The id is read out of the map node, so this has to come before the node is erased.
      ids_.erase(first->first.second);
      timers_.erase(first);
      l.unlock();
      // fn must not throw: an exception leaving the thread function ends the process.
      fn();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::map<MKey, std::function<void()>> timers_;
  std::map<TimerId, std::chrono::steady_clock::time_point> ids_;
  TimerId next_ = 0;
  bool stop_ = false;
  // Declared last so that the mutex, the maps and the flag exist before run() starts using them.
  std::thread thread_;
};

}  // namespace

Clock& Clock::real() {
  static RealClock* clock = new RealClock();  // never destroyed: timers may outlive static teardown
  return *clock;
}

struct ManualClock::State {
  mutable std::mutex m;
  mutable std::condition_variable scheduled;
  TimePoint now;
  std::map<Key, std::function<void()>> timers;
  std::map<TimerId, TimePoint> ids;
  TimerId next = 0;
};

ManualClock::ManualClock(TimePoint start) : s_(new State) { s_->now = start; }
ManualClock::~ManualClock() { delete s_; }

TimePoint ManualClock::now() const {
  std::lock_guard l(s_->m);
  return s_->now;
}

Clock::TimerId ManualClock::schedule(TimePoint at, std::function<void()> fn) {
  std::lock_guard l(s_->m);
  TimerId id = ++s_->next;
  s_->timers.emplace(Key{at, id}, std::move(fn));
  s_->ids[id] = at;
  s_->scheduled.notify_all();
  return id;
}

bool ManualClock::cancel(TimerId id) {
  std::lock_guard l(s_->m);
  auto it = s_->ids.find(id);
  if (it == s_->ids.end()) return false;
  s_->timers.erase(Key{it->second, id});
  s_->ids.erase(it);
  return true;
}

void ManualClock::set(TimePoint target) {
  std::unique_lock l(s_->m);
  for (;;) {
    auto first = s_->timers.begin();
    if (first == s_->timers.end() || first->first.first > target) break;
    // Time steps to each deadline in turn: with now at 10, timers at 12 and 15 and a target of 14,
    // the first callback sees now() as 12, time ends at 14 and the other timer stays. An overdue
    // timer runs without moving time back.
    if (first->first.first > s_->now) s_->now = first->first.first;
    auto fn = std::move(first->second);
    s_->ids.erase(first->first.second);
    s_->timers.erase(first);
    l.unlock();
    fn();
    l.lock();
  }
  if (target > s_->now) s_->now = target;
}

void ManualClock::advance(Duration d) { set(now() + std::chrono::duration_cast<TimePoint::duration>(d)); }

size_t ManualClock::pending() const {
  std::lock_guard l(s_->m);
  return s_->timers.size();
}

TimePoint ManualClock::nextDeadline() const {
  std::lock_guard l(s_->m);
  return s_->timers.empty() ? TimePoint::max() : s_->timers.begin()->first.first;
}

bool ManualClock::waitForTimer(TimePoint at, std::chrono::milliseconds realTimeout) const {
  std::unique_lock l(s_->m);
  return s_->scheduled.wait_for(l, realTimeout, [&] {
    // Ids start at 1, so a key with id 0 sorts before every timer due at `at` and the search lands
    // on the first of them.
    auto it = s_->timers.lower_bound(Key{at, 0});
    return it != s_->timers.end() && it->first.first == at;
  });
}

}  // namespace tandri
