// A cancellable pause on an executor: `co_await sleepFor(ex, d, token)` resumes on `ex` once the
// executor's clock has moved `d` on (virtual time in tests), or earlier with errCancelled() when
// `token` is cancelled. It holds no thread while it waits.
#pragma once

#include <coroutine>
#include <memory>
#include <mutex>

#include "apps/mac/core/executor.hpp"
#include "apps/mac/core/task.hpp"

namespace postvine {

class SleepAwaiter {
 public:
  SleepAwaiter(Executor& ex, Duration d, CancelToken token) : ex_(ex), d_(d), token_(std::move(token)) {}
  bool await_ready() const { return token_.cancelled(); }
  void await_suspend(std::coroutine_handle<> h);
  pv::Status await_resume() const;

 private:
  struct State {
    std::mutex mu;
    bool done = false, cancelled = false;
    std::coroutine_handle<> h;
    Executor::TimerId timer = 0;
    CancelToken::Registration reg;
  };
  static void finish(const std::shared_ptr<State>& st, Executor& ex, bool cancelled);
  Executor& ex_;
  Duration d_;
  CancelToken token_;
  std::shared_ptr<State> st_;
};

inline SleepAwaiter sleepFor(Executor& ex, Duration d, CancelToken token = CancelToken::none()) {
  return SleepAwaiter(ex, d, std::move(token));
}

}  // namespace postvine
