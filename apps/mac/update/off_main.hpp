// An awaiter that runs blocking work (network, files) on a new thread and resumes the awaiting
// coroutine on the main executor with its result. The thread is kept in `workers` so the owner
// can join it; the result lives in shared state, so the thread never touches the coroutine frame.
#pragma once

#include "apps/mac/core/executor.hpp"

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace postvine::update {

template <class T>
struct OffMain {
  Executor& main;
  std::vector<std::thread>& workers;
  std::function<T()> work;
  std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    workers.emplace_back([&ex = main, work = work, out = out, h] {
      *out = work();
      ex.post([h] { h.resume(); });
    });
  }
  T await_resume() { return std::move(**out); }
};

}  // namespace postvine::update
