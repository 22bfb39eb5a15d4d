/*
 * Hands the phone's answers to the requests waiting for them: `add` registers a channel under a
 * message id, `deliver` offers an event to the entries of its id, and the Waiter's destructor
 * calls `remove` with the token that `add` gave out.
 */
#include "services/wa/media_retries.hpp"

namespace pv::wa {

std::unique_ptr<MediaRetries::Waiter> MediaRetries::add(const std::string& messageID) {
  tandri::Chan<MediaRetryEvent> ch(1);
  uint64_t token;
  {
    std::lock_guard l(mu_);
    token = ++next_;
    waiters_.emplace(messageID, std::pair{token, ch});
  }
  return std::make_unique<Waiter>(*this, messageID, token, ch);
}

bool MediaRetries::deliver(const MediaRetryEvent& evt) {
  std::lock_guard l(mu_);
  bool taken = false;
  auto [from, to] = waiters_.equal_range(evt->MessageID);
  for (auto it = from; it != to; ++it) {
    MediaRetryEvent copy = evt;
    // trySend stands left of `||` so that later waiters are still offered the event after one has
    // taken it.
    taken = it->second.second.trySend(copy) || taken;
  }
  return taken;
}

size_t MediaRetries::waiting(const std::string& messageID) const {
  std::lock_guard l(mu_);
  return waiters_.count(messageID);
}

void MediaRetries::remove(const std::string& id, uint64_t token) {
  std::lock_guard l(mu_);
  auto [from, to] = waiters_.equal_range(id);
  for (auto it = from; it != to; ++it) {
    if (it->second.first == token) {
      waiters_.erase(it);
      return;
    }
  }
}

}  // namespace pv::wa
