#include "tandri/retry_prekeys.hpp"

#include "common/format.hpp"

namespace tandri {

pv::Result<PreKey> RetryPreKeys::get(const Context& ctx, store::PreKeyStore& store, const std::string& device) {
  std::lock_guard l(mu_);
  auto it = keys_.find(device);
  if (it != keys_.end()) {
    auto kept = store.GetPreKey(ctx, it->second.keyID);
    if (!kept) return pv::fail(kept.error());
    if (*kept) return std::move(**kept);
    // Used: the device opened a session with it, and gets a new one.
    order_.erase(it->second.order);
    keys_.erase(it);
  }
  while (keys_.size() >= cap_) {
    auto oldest = keys_.find(order_.front());
    // Kept on failure, so that the table never forgets a key it may still drop.
    if (auto st = store.RemovePreKey(ctx, oldest->second.keyID); !st) {
      return pv::fail(pv::errorf("failed to drop the oldest unused retry pre-key: %w", st.error()));
    }
    keys_.erase(oldest);
    order_.pop_front();
  }
  auto key = store.GenOnePreKey(ctx);
  if (!key) return key;
  order_.push_back(device);
  keys_.emplace(device, Entry{key->KeyID, std::prev(order_.end())});
  return key;
}

size_t RetryPreKeys::size() {
  std::lock_guard l(mu_);
  return keys_.size();
}

}  // namespace tandri
