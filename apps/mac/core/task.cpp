/*
 * Implements cancellation and the lookup of the main executor. A token and its registrations share
 * one state, whose mutex guards the flag and the handlers; a token from `none` has no state and
 * can't be cancelled. `MainActor::set` must come before the first `executor` call.
 */
#include "apps/mac/core/task.hpp"

#include <atomic>
#include <cassert>

namespace postvine {
namespace {
std::atomic<Executor*> mainExecutor{nullptr};
}

const pv::Error& errCancelled() {
  static const pv::Error e = pv::Error::named("task cancelled");
  return e;
}

void CancelToken::Registration::reset() {
  if (!state_) return;
  // The registration may hold the last reference to the state (the token is gone): the lock must
  // be released before the state, and its mutex, are.
  auto state = std::move(state_);
  std::lock_guard lk(state->mu);
  state->handlers.erase(id_);
}

CancelToken::CancelToken() : state_(std::make_shared<CancelState>()) {}

CancelToken CancelToken::none() { return CancelToken(nullptr); }

bool CancelToken::cancelled() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

void CancelToken::cancel() const {
  if (!state_) return;
  std::map<uint64_t, std::function<void()>> handlers;
  {
    std::lock_guard lk(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Taken out under the lock and run after it, so a handler may use the token or drop its
    // registration without deadlock.
    handlers.swap(state_->handlers);
  }
  for (auto& [id, fn] : handlers) fn();
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;
  {
    std::lock_guard lk(state_->mu);
    // Check and insertion share one lock, so a cancel from another thread either finds the handler
    // or is seen here.
    if (!state_->cancelled) {
      r.state_ = state_;
      r.id_ = state_->next++;
      state_->handlers.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  // Already cancelled: the handler runs at once on the calling thread, and the returned
  // registration is empty.
  fn();
  return r;
}

Executor& MainActor::executor() {
  Executor* ex = mainExecutor.load();
  assert(ex && "MainActor::set was not called");
  return *ex;
}

void MainActor::set(Executor* ex) { mainExecutor = ex; }

}  // namespace postvine
