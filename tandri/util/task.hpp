// Tasks: go(fn) runs fn on a pool thread. The pool grows when every thread is busy (a task may
// block for as long as it likes without starving others) and an idle thread leaves after a while,
// so bursts do not pin threads for the life of the process. Exceptions must not escape fn.
//
// Pool threads are detached, so a plain task may still run while the process exits. Work that
// frees library state (a connection's TLS session, a cipher context) must not: OpenSSL's own exit
// handler frees the library's global state under it. Such work runs as a joined task (goJoined)
// or holds an ExitJoin for its lifetime. The first of them installs an exit handler, ordered
// before OpenSSL's, that runs the hooks given to beforeExitJoin (which end what keeps joined work
// waiting, such as open connections) and then waits up to ExitJoinTimeout until no joined work
// is left. Joined work must therefore end by itself once those hooks have run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tandri {

// Never throws: when no thread can be started the task waits in the pool for the next free one.
void go(std::function<void()> fn) noexcept;
// go(fn), and then, on the same thread once fn and what it captured are gone, `then` while the
// thread already counts as free: a caller that submits its next task when `then` tells it the
// last one ended finds that thread free instead of starting another (a loop of one task at a
// time then holds one thread, however busy the machine). `then` must not block.
void go(std::function<void()> fn, std::function<void()> then) noexcept;

// Threads currently in the pool (busy or idle); for tests and diagnostics.
size_t poolThreads();
// Times a thread could not be started (or a task not queued) since the process began.
size_t poolStartFailures();
// Tests only: how the pool starts a detached thread running `body` (may throw, as std::thread
// does when the system refuses); an empty function restores std::thread.
using ThreadStarter = std::function<void(std::function<void()> body)>;
void setPoolThreadStarterForTesting(ThreadStarter start);

// Marks work the process waits for at exit, from construction to destruction. Movable, so a
// thread can take it over from the code that started it.
class ExitJoin {
 public:
  ExitJoin();
  ~ExitJoin();
  ExitJoin(ExitJoin&& o) noexcept : live_(o.live_) { o.live_ = false; }
  ExitJoin& operator=(ExitJoin&&) = delete;
  ExitJoin(const ExitJoin&) = delete;

 private:
  bool live_ = true;
};

// go() for a joined task: counted from this call until fn and everything it captured are gone
// (`then`, as go's, after that and not counted).
void goJoined(std::function<void()> fn, std::function<void()> then = nullptr);

// Joined tasks that their owner can wait for: a client's, so that whoever owns what those tasks
// use (a logger, a database) can release it after them. Copies share one count.
class TaskGroup {
 public:
  TaskGroup();
  // goJoined(fn, then), counted here too until fn and everything it captured are gone.
  void go(std::function<void()> fn, std::function<void()> then = nullptr) const;
  // Blocks until none of the group's tasks is left or `timeout` has passed; true when none is left.
  bool wait(std::chrono::nanoseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Runs at exit, before the wait for joined work, in registration order. Must not block.
void beforeExitJoin(std::function<void()> fn);

// Blocks until no joined work is left or `timeout` has passed; true when none is left. The exit
// handler calls it; a program or test that wants its teardown finished earlier may too.
bool joinTasks(std::chrono::nanoseconds timeout);
size_t joinedWork();

inline constexpr std::chrono::seconds ExitJoinTimeout{10};

}  // namespace tandri
