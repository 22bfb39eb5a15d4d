// Threads for the updater's blocking work (network, files, signature checks), each joined soon
// after it ends: a thread marks itself finished as its very last step, and the next start (or
// reap) joins every finished one. So the threads held, with their stacks, are the ones running
// plus at most those that ended since the last start, and the destructor joins the rest: no
// thread outlives the owner whose state it may post back to.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace postvine::update {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads();

  void run(std::function<void()> work);
  // Joins the threads that have finished.
  void reap();
  // Joins every thread, running or not (the destructor does too).
  void joinAll();
  // Threads started and not yet joined.
  std::size_t held() const;

 private:
  struct Slot {
    std::thread thread;
    bool done = false;
  };
  mutable std::mutex m_;
  std::list<Slot> slots_;
};

}  // namespace postvine::update
