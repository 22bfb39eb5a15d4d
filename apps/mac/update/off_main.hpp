// An awaiter that runs blocking work (network, files) on a worker thread and resumes the awaiting
// coroutine on the main executor with its result. The thread belongs to `workers`, which joins it
// soon after it ends; the result lives in shared state, so the thread never touches the coroutine
// frame.
#pragma once

#include "apps/mac/core/executor.hpp"
#include "apps/mac/update/worker_threads.hpp"

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace postvine::update {

template <class T>
struct OffMain {
  Executor& main;
  WorkerThreads& workers;
  std::function<T()> work;
  std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    workers.run([&ex = main, work = work, out = out, h] {
      *out = work();
      ex.post([h] { h.resume(); });
    });
  }
  T await_resume() { return std::move(**out); }
};

}  // namespace postvine::update
