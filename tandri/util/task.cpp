#include "tandri/util/task.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tandri {

namespace {

class Pool {
 public:
  void submit(std::function<void()> fn) {
    std::lock_guard l(m_);
    queue_.push_back(std::move(fn));
    // Every queued task needs a thread of its own: idle ones first, then new ones.
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    std::thread([this] { loop(); }).detach();
  }
  size_t threads() {
    std::lock_guard l(m_);
    return threads_;
  }

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        fn();
        fn = nullptr;
        l.lock();
      }
      ++idle_;
      bool woke = cv_.wait_for(l, std::chrono::seconds(30), [&] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detached threads may still use it at exit
  return *p;
}

}  // namespace

void go(std::function<void()> fn) { pool().submit(std::move(fn)); }
size_t poolThreads() { return pool().threads(); }

}  // namespace tandri
