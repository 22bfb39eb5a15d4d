// Blocking work of a platform back end (a D-Bus exchange, a libsecret call) run on a thread of its
// own, so that the main loop never waits for it: `co_await OffMainActor<T>(work)` runs `work` there
// and resumes the awaiting task on the main actor with its result.
//
// The awaiter lives in the suspended caller's frame until the caller resumes, so the thread may
// fill it. Make the awaiter outside the coroutine (a function returning it): g++ 12 mishandles a
// lambda's captures built inside a co_await expression.
#pragma once

#include <coroutine>
#include <functional>
#include <thread>
#include <utility>

#include "apps/mac/core/executor.hpp"

namespace postvine::gtk {

template <class T>
class OffMainActor {
 public:
  explicit OffMainActor(std::function<T()> work) : work_(std::move(work)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    Executor& resumeOn = MainActor::executor();
    std::thread([this, h, &resumeOn] {
      result_ = work_();
      resumeOn.post([h] { h.resume(); });
    }).detach();
  }
  T await_resume() { return std::move(result_); }

 private:
  std::function<T()> work_;
  T result_{};
};

}  // namespace postvine::gtk
