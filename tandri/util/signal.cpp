#include "tandri/util/signal.hpp"

#include <algorithm>

namespace tandri {

struct Signal::State {
  std::mutex m;
  bool fired = false;
  uint64_t nextId = 0;
  std::vector<std::pair<detail::WaiterPtr, int>> waiters;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
};

Signal::Signal() : s_(std::make_shared<State>()) {}

void Signal::fire() {
  // A claimed waiter may return and destroy this Signal (and with it the last other reference to
  // the state) while the loop below is still running: from here on only the local reference is
  // used, never `this`.
  const std::shared_ptr<State> s = s_;
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  {
    std::lock_guard l(s->m);
    if (s->fired) return;
    s->fired = true;
    for (auto& [w, i] : s->waiters) w->claim(i);
    s->waiters.clear();
    cbs.swap(s->callbacks);
  }
  for (auto& [id, fn] : cbs) fn();
}

size_t Signal::waiters() const {
  std::lock_guard l(s_->m);
  return s_->waiters.size();
}

bool Signal::fired() const {
  std::lock_guard l(s_->m);
  return s_->fired;
}

void Signal::wait() const {
  auto w = std::make_shared<detail::Waiter>();
  arm(w, 0);
  w->wait();
}

bool Signal::arm(const detail::WaiterPtr& w, int index) const {
  std::lock_guard l(s_->m);
  if (s_->fired) return w->claim(index);
  s_->waiters.emplace_back(w, index);
  return false;
}

void Signal::disarm(const detail::WaiterPtr& w) const {
  std::lock_guard l(s_->m);
  std::erase_if(s_->waiters, [&](const auto& p) { return p.first == w; });
}

Signal::Registration Signal::onFire(std::function<void()> fn) const {
  Registration r;
  {
    std::unique_lock l(s_->m);
    if (!s_->fired) {
      r.id_ = ++s_->nextId;
      r.s_ = s_;
      s_->callbacks.emplace_back(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

void Signal::Registration::reset() {
  if (auto p = s_.lock()) {
    auto* st = static_cast<Signal::State*>(p.get());
    std::lock_guard l(st->m);
    std::erase_if(st->callbacks, [&](const auto& c) { return c.first == id_; });
  }
  s_.reset();
}

}  // namespace tandri
