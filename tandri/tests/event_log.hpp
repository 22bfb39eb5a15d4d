// Every event a test's client dispatched, with waits. Tests hand it to the client's handler by
// shared pointer: tasks of a finished test's client may still dispatch into it.
#pragma once

#include "tandri/types/events/events.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tandri::testsupport {

struct EventLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<events::EventPtr> all;

  void add(const events::EventPtr& e) {
    std::lock_guard l(m);
    all.push_back(e);
    cv.notify_all();
  }
  void clear() {
    std::lock_guard l(m);
    all.clear();
  }
  std::vector<events::EventPtr> snapshot() {
    std::lock_guard l(m);
    return all;
  }
  size_t count(events::Kind k) {
    std::lock_guard l(m);
    return countLocked(k);
  }
  std::vector<events::EventPtr> of(events::Kind k) {
    std::lock_guard l(m);
    std::vector<events::EventPtr> out;
    for (auto& e : all)
      if (e->kind() == k) out.push_back(e);
    return out;
  }
  template <class T>
  std::vector<std::shared_ptr<const T>> of() {
    std::vector<std::shared_ptr<const T>> out;
    for (auto& e : of(T::StaticKind)) out.push_back(std::static_pointer_cast<const T>(e));
    return out;
  }
  // The n-th (1-based) event of kind k once it has come, or null after `timeout`.
  events::EventPtr wait(events::Kind k, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(m);
    cv.wait_for(l, timeout, [&] { return countLocked(k) >= n; });
    size_t seen = 0;
    for (auto& e : all)
      if (e->kind() == k && ++seen == n) return e;
    return nullptr;
  }
  events::EventPtr wait(events::Kind k, std::chrono::milliseconds timeout) { return wait(k, 1, timeout); }
  template <class T>
  std::shared_ptr<const T> wait(size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return std::static_pointer_cast<const T>(wait(T::StaticKind, n, timeout));
  }

 private:
  size_t countLocked(events::Kind k) {
    size_t n = 0;
    for (auto& e : all) n += e->kind() == k;
    return n;
  }
};

}  // namespace tandri::testsupport
