/*
 * Runs a ticket queue for writers and counts the keys they are writing. Drawing takes the next
 * number, waiting blocks until `serving_` reaches it, and destroying the turn moves `serving_` on
 * and wakes the waiters. The key counts rise before the work begins and fall when the turn or the
 * token goes.
 */
#include "tandri/store/sqlstore/cache_writes.hpp"

namespace tandri::store {

CacheWrites::Turn::~Turn() {
  if (!owner_) return;
  if (!left_) {
    // Turns end in order: one destroyed before it waited still waits for the ones before it.
    if (!waited_) wait(Context::background());
    {
      std::lock_guard l(owner_->mu_);
      owner_->advance();
    }
    owner_->turnEnded_.notify_all();
  }
  owner_->remove(keys_);
}

bool CacheWrites::Turn::wait(const Context& ctx) {
  if (!owner_ || left_) return false;
  if (waited_) return true;
  CacheWrites* owner = owner_;
  // Registered before the lock is taken: on a context that has ended already it runs at once.
  auto woken = ctx.doneSignal().onFire([owner] {
    { std::lock_guard l(owner->mu_); }
    // Taking and releasing the lock first means a waiter has either not tested its condition yet
    // or is already asleep, so this wake-up cannot fall between the two.
    owner->turnEnded_.notify_all();
  });
  std::unique_lock l(owner->mu_);
  owner->turnEnded_.wait(l, [&] { return owner->serving_ == number_ || ctx.done(); });
  // Being served wins over an ended context: advance() skips only numbers still ahead, so a served
  // turn put in `left_` would stall the queue.
  if (owner->serving_ == number_) {
    waited_ = true;
    return true;
  }
  left_ = true;
  owner->left_.insert(number_);
  return false;
}

// With `serving_` at 3 and 4, 5 and 7 in `left_`, it stops at 6 and keeps 7.
void CacheWrites::advance() {
  ++serving_;
  while (!left_.empty() && *left_.begin() == serving_) {
    left_.erase(left_.begin());
    ++serving_;
  }
}

bool CacheWrites::inFlight(const std::string& key) const {
  std::lock_guard l(mu_);
  return all_ > 0 || inFlight_.count(key) > 0;
}

uint64_t CacheWrites::turnsDrawn() const {
  std::lock_guard l(mu_);
  return drawn_;
}

CacheWrites::Turn CacheWrites::draw(Keys keys) {
  add(keys);
  std::lock_guard l(mu_);
  return Turn(this, drawn_++, std::move(keys));
}

std::shared_ptr<void> CacheWrites::mark(Keys keys) {
  add(keys);
  auto held = std::make_shared<Keys>(std::move(keys));
  return std::shared_ptr<void>(held.get(), [this, held](void*) { remove(*held); });
}

void CacheWrites::add(const Keys& keys) {
  std::lock_guard l(mu_);
  if (keys.empty()) ++all_;
  for (const auto& k : keys) ++inFlight_[k];
}

void CacheWrites::remove(const Keys& keys) {
  std::lock_guard l(mu_);
  if (keys.empty()) --all_;
  for (const auto& k : keys) {
    auto it = inFlight_.find(k);
    // Erased at zero, because inFlight() tests only whether the entry exists.
    if (it != inFlight_.end() && --it->second == 0) inFlight_.erase(it);
  }
}

}  // namespace tandri::store
