// An asynchronous stream of event data with an unbounded buffer, for coroutines.
//
// The producer side (`Feed`) may yield from any thread; every datum is kept, in order, until the
// consumer takes it with `co_await stream.next()`, which resumes on the given executor (the main
// actor unless told otherwise) with the next datum, or with none once the stream has ended.
//
// The stream ends for good, and its termination callback runs once (on the thread that ended it),
// when the consumer ends it: `finish`, destruction, or the cancellation of the token of an awaited
// `next` (which then answers none). Data still buffered are dropped then. When the producer goes
// away (its last `Feed` is released) the consumer first receives what is buffered, then none; the
// termination callback runs as well.
#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

#include "apps/mac/core/task.hpp"
#include "apps/mac/core/value.hpp"

namespace postvine {

class EventStream {
 public:
  struct State;
  class Feed {
   public:
    explicit Feed(std::shared_ptr<State> s) : s_(std::move(s)) {}
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;
    void yield(const Dict& data) const;

   private:
    std::shared_ptr<State> s_;
  };

  // A stream and its producer side; `onTermination` runs once when the stream ends.
  static std::pair<EventStream, std::shared_ptr<Feed>> make(std::function<void()> onTermination);

  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&& o) noexcept;
  ~EventStream();

  class NextAwaiter {
   public:
    NextAwaiter(std::shared_ptr<State> s, CancelToken token, Executor& ex)
        : s_(std::move(s)), token_(std::move(token)), ex_(ex) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    std::optional<Dict> await_resume();

   private:
    std::shared_ptr<State> s_;
    CancelToken token_;
    Executor& ex_;
  };
  // The next datum, or none once the stream has ended. One consumer at a time.
  NextAwaiter next(CancelToken token = CancelToken::none(), Executor* resumeOn = nullptr);
  void finish();

 private:
  explicit EventStream(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace postvine
