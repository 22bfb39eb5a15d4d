#include "tandri/store/sqlstore/cache_writes.hpp"

namespace tandri::store {

CacheWrites::Turn::~Turn() {
  if (!owner_) return;
  // Turns end in order: one destroyed before it waited still waits for the ones before it.
  if (!waited_) wait();
  {
    std::lock_guard l(owner_->mu_);
    ++owner_->serving_;
  }
  owner_->turnEnded_.notify_all();
  owner_->remove(keys_);
}

void CacheWrites::Turn::wait() {
  if (waited_ || !owner_) return;
  std::unique_lock l(owner_->mu_);
  owner_->turnEnded_.wait(l, [this] { return owner_->serving_ == number_; });
  waited_ = true;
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
    if (it != inFlight_.end() && --it->second == 0) inFlight_.erase(it);
  }
}

}  // namespace tandri::store
