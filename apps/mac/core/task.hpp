// Coroutine tasks of the main actor, their cancellation, and the main actor itself.
//
// `Task<T>` is lazy: it starts when awaited, and resumes its awaiter when it ends. `spawn` starts
// a task on an executor and hands its value to a completion; tasks spawned on the main actor run
// one at a time and interleave only at their `co_await`s. `CancelToken` is the task's cancellation:
// cancelling runs the registered handlers once, on the cancelling thread.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "apps/mac/core/executor.hpp"
#include "common/error.hpp"

namespace postvine {

template <class T>
class Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          auto c = h.promise().continuation;
          return c ? c : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Final{};
    }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() { std::terminate(); }
  };

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    return h_;
  }
  T await_resume() { return std::move(*h_.promise().value); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// A coroutine that starts at once and frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

namespace detail {
// `make` lives in the coroutine frame, so a handler's captures outlive every suspension.
template <class T, class M, class F>
Detached runDetached(M make, F done) {
  T value = co_await make();
  done(std::move(value));
}
}  // namespace detail

// Starts `make()`'s task on `ex`; `done` gets its value there.
template <class T>
void spawn(Executor& ex, std::function<Task<T>()> make, std::function<void(T)> done) {
  ex.post([make = std::move(make), done = std::move(done)]() mutable {
    detail::runDetached<T>(std::move(make), std::move(done));
  });
}

// Resumes the awaiting coroutine as a new job on `ex` (a hop onto that executor).
struct ResumeOn {
  Executor& ex;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const { ex.post([h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

struct CancelState;

// The error a cancelled task's awaited operation yields.
const pv::Error& errCancelled();

class CancelToken {
 public:
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) = default;
    Registration& operator=(Registration&&) = default;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancelToken;
    std::shared_ptr<CancelState> state_;
    uint64_t id_ = 0;
  };

  CancelToken();  // a token that can be cancelled
  static CancelToken none();  // never cancelled
  bool cancelled() const;
  void cancel() const;
  // Runs `fn` once when the token is cancelled (at once, on this thread, when it already is).
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  explicit CancelToken(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<CancelState> state_;
};

struct CancelState {
  std::mutex mu;
  bool cancelled = false;
  uint64_t next = 1;
  std::map<uint64_t, std::function<void()>> handlers;
};

// The main actor: the executor of the main thread (the GLib main loop in the product, a
// hand-run PollLoop in tests). Set once at start-up.
struct MainActor {
  static Executor& executor();
  static void set(Executor* ex);
};

}  // namespace postvine
