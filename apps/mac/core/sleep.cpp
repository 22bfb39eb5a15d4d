#include "apps/mac/core/sleep.hpp"

namespace postvine {

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  st_ = std::make_shared<State>();
  st_->h = h;
  auto st = st_;
  Executor& ex = ex_;
  std::lock_guard lk(st->mu);  // the timer or the cancellation may fire before both are set up
  st->timer = ex.postAfter(d_, [st, &ex] { finish(st, ex, false); });
  st->reg = token_.onCancel([st, &ex] { ex.post([st, &ex] { finish(st, ex, true); }); });
}

void SleepAwaiter::finish(const std::shared_ptr<State>& st, Executor& ex, bool cancelled) {
  std::coroutine_handle<> h;
  {
    std::lock_guard lk(st->mu);
    if (st->done) return;
    st->done = true;
    st->cancelled = cancelled;
    if (cancelled) ex.cancelTimer(st->timer);
    h = st->h;
  }
  st->reg.reset();  // breaks the token → state → registration cycle
  h.resume();
}

pv::Status SleepAwaiter::await_resume() const {
  if (!st_ || st_->cancelled) return pv::fail(errCancelled());
  return {};
}

}  // namespace postvine
