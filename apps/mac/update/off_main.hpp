// An awaiter that runs blocking work (network, files) on a worker thread and resumes the awaiting
// coroutine on the main executor with its result, and a pause on that executor. The thread belongs to `workers`, which
// joins it soon after it ends; the result lives in shared state, so the thread never touches the coroutine frame.
//
// The resumption goes through `Resumptions`, which the owner's destructor drains on the main actor
// after joining its workers: a coroutine whose resumption is still queued or timed when the owner
// goes (the executor may never run it again, as when the application quits) is resumed there, sees its
// owner gone and ends, instead of leaving its frame, and those awaiting it, behind. The queued job
// then does nothing.
#pragma once

#include "apps/mac/core/executor.hpp"
#include "apps/mac/update/worker_threads.hpp"

#include <coroutine>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace postvine::update {

class Resumptions : public std::enable_shared_from_this<Resumptions> {
 public:
  // Any thread: resumes `h` from a job on `main`, or from runLeft, whichever comes first.
  void post(Executor& main, std::coroutine_handle<> h) {
    auto entry = queue(h);
    main.post([self = shared_from_this(), entry] { self->resume(entry); });
  }
  // Main actor: the same from a timer `d` from now; runLeft cancels the timer.
  void postAfter(Executor& main, Duration d, std::coroutine_handle<> h) {
    auto entry = queue(h);
    entry->timerOn = &main;
    entry->timer = main.postAfter(d, [self = shared_from_this(), entry] { self->resume(entry); });
  }
  // Main actor: resumes every coroutine whose job has not run yet, and those queued meanwhile.
  void runLeft() {
    for (;;) {
      std::shared_ptr<Entry> entry;
      {
        std::lock_guard l(m_);
        if (queued_.empty()) return;
        entry = queued_.front();
      }
      resume(entry);
    }
  }

 private:
  struct Entry {
    std::coroutine_handle<> h;
    bool resumed = false;  // main actor only, as are the timer's fields
    Executor* timerOn = nullptr;
    Executor::TimerId timer = 0;
  };
  std::shared_ptr<Entry> queue(std::coroutine_handle<> h) {
    auto entry = std::make_shared<Entry>(Entry{h});
    std::lock_guard l(m_);
    queued_.push_back(entry);
    return entry;
  }
  void resume(const std::shared_ptr<Entry>& entry) {
    {
      std::lock_guard l(m_);
      queued_.remove(entry);
    }
    if (entry->resumed) return;
    entry->resumed = true;
    if (entry->timerOn) entry->timerOn->cancelTimer(entry->timer);  // a no-op when it is what runs
    entry->h.resume();
  }
  std::mutex m_;
  std::list<std::shared_ptr<Entry>> queued_;
};

// A pause of `d` on the main executor's clock that the owner's destructor ends early.
struct Pause {
  Executor& main;
  std::shared_ptr<Resumptions> resumptions;
  Duration d;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { resumptions->postAfter(main, d, h); }
  void await_resume() const noexcept {}
};

template <class T>
struct OffMain {
  Executor& main;
  WorkerThreads& workers;
  std::shared_ptr<Resumptions> resumptions;
  std::function<T()> work;
  std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    workers.run([&ex = main, work = work, out = out, resumptions = resumptions, h] {
      *out = work();
      resumptions->post(ex, h);
    });
  }
  T await_resume() { return std::move(**out); }
};

}  // namespace postvine::update
