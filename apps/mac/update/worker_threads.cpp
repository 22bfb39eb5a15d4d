#include "apps/mac/update/worker_threads.hpp"

#include <vector>

namespace postvine::update {

WorkerThreads::~WorkerThreads() {
  joinAll();
}

void WorkerThreads::joinAll() {
  std::list<Slot> all;
  {
    std::lock_guard l(m_);
    all.swap(slots_);
  }
  for (auto& s : all) s.thread.join();
}

void WorkerThreads::run(std::function<void()> work) {
  reap();
  std::lock_guard l(m_);
  auto slot = slots_.emplace(slots_.end());
  // The thread marks its slot under the lock, which this call holds until the slot is complete.
  slot->thread = std::thread([this, slot, work = std::move(work)] {
    work();
    std::lock_guard done(m_);
    slot->done = true;
  });
}

void WorkerThreads::reap() {
  std::vector<std::thread> finished;
  {
    std::lock_guard l(m_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      finished.push_back(std::move(it->thread));
      it = slots_.erase(it);
    }
  }
  // Past its mark a thread only returns, so these joins end at once.
  for (auto& t : finished) t.join();
}

std::size_t WorkerThreads::held() const {
  std::lock_guard l(m_);
  return slots_.size();
}

}  // namespace postvine::update
