#include "apps/mac/core/event_stream.hpp"

#include <deque>
#include <mutex>

namespace postvine {

// The stream's shared state. A waiter is resumed by exactly one of: a yield, the producer's end,
// `finish`, or its own cancellation; whichever takes it out under the lock resumes it. An awaited
// `next` is numbered so that a late cancellation of an earlier await cannot end a later one.
struct EventStream::State {
  std::mutex mu;
  std::deque<Dict> buffer;
  bool ended = false;
  std::coroutine_handle<> waiter;
  Executor* ex = nullptr;
  uint64_t generation = 0;
  CancelToken::Registration reg;
  std::function<void()> onTermination;

  struct Wake {
    std::coroutine_handle<> h;
    Executor* ex = nullptr;
    CancelToken::Registration reg;
    void run() {
      reg.reset();  // outside the stream's lock: the token's lock is taken here
      if (h) ex->post([h = h] { h.resume(); });
    }
  };
  Wake takeWaiter() {
    Wake w{std::exchange(waiter, {}), ex, std::move(reg)};
    ex = nullptr;
    return w;
  }

  void yield(const Dict& d) {
    Wake w;
    {
      std::lock_guard lk(mu);
      if (ended) return;
      buffer.push_back(d);
      w = takeWaiter();
    }
    w.run();
  }

  // `byConsumer` drops what is buffered; `resume` is false when the waiter's frame is going away;
  // `onlyAwait` ends the stream only while that await is the one waiting (its cancellation).
  void end(bool byConsumer, bool resume, std::optional<uint64_t> onlyAwait = std::nullopt) {
    Wake w;
    std::function<void()> term;
    {
      std::lock_guard lk(mu);
      if (onlyAwait && (!waiter || generation != *onlyAwait)) return;
      if (byConsumer) buffer.clear();
      if (ended) return;  // no await is stored once ended
      ended = true;
      w = takeWaiter();
      term = std::move(onTermination);
      onTermination = nullptr;
    }
    if (!resume) w.h = {};
    w.run();
    if (term) term();
  }
};

EventStream::Feed::~Feed() { s_->end(false, true); }

void EventStream::Feed::yield(const Dict& data) const { s_->yield(data); }

std::pair<EventStream, std::shared_ptr<EventStream::Feed>> EventStream::make(std::function<void()> onTermination) {
  auto s = std::make_shared<State>();
  s->onTermination = std::move(onTermination);
  auto feed = std::make_shared<Feed>(s);
  return {EventStream(std::move(s)), std::move(feed)};
}

EventStream& EventStream::operator=(EventStream&& o) noexcept {
  if (this != &o) {
    if (s_) s_->end(true, false);
    s_ = std::move(o.s_);
  }
  return *this;
}

EventStream::~EventStream() {
  if (s_) s_->end(true, false);
}

void EventStream::finish() {
  if (s_) s_->end(true, true);
}

EventStream::NextAwaiter EventStream::next(CancelToken token, Executor* resumeOn) {
  return NextAwaiter(s_, std::move(token), resumeOn ? *resumeOn : MainActor::executor());
}

bool EventStream::NextAwaiter::await_suspend(std::coroutine_handle<> h) {
  if (token_.cancelled()) {
    s_->end(true, false);
    return false;
  }
  // Once the waiter is stored another thread may resume (and so destroy) this awaiter: from
  // there on only locals are used.
  auto s = s_;
  auto token = token_;
  uint64_t gen;
  {
    std::lock_guard lk(s->mu);
    if (!s->buffer.empty() || s->ended) return false;
    gen = ++s->generation;
    s->waiter = h;
    s->ex = &ex_;
  }
  auto reg = token.onCancel([s, gen] { s->end(true, true, gen); });
  std::unique_lock lk(s->mu);
  if (s->waiter == h && s->generation == gen) {
    s->reg = std::move(reg);
  } else {
    lk.unlock();
    reg.reset();
  }
  return true;
}

std::optional<Dict> EventStream::NextAwaiter::await_resume() {
  std::lock_guard lk(s_->mu);
  if (s_->buffer.empty()) return std::nullopt;
  Dict d = std::move(s_->buffer.front());
  s_->buffer.pop_front();
  return d;
}

}  // namespace postvine
