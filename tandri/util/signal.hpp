// One-shot broadcast signal: fire() once releases every present and future wait. Copies share the
// signal; a component that needs a fresh one (after a reconnect, a reset) replaces its Signal value.
// Callbacks registered with onFire run once, on the firing thread, after the signal's lock is
// released; the returned registration unregisters when destroyed.
//
// A waiter may destroy the Signal as soon as its wait returns ("wait, then leave scope"): fire()
// touches only state it keeps alive itself once it has released the first waiter.
#pragma once

#include "tandri/util/waiter.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tandri {

class Signal {
 public:
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& o) noexcept {
      reset();
      s_ = std::move(o.s_);
      id_ = o.id_;
      return *this;
    }
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Signal;
    std::weak_ptr<void> s_;
    uint64_t id_ = 0;
  };

  Signal();
  void fire();
  bool fired() const;
  // Blocks until fired.
  void wait() const;
  [[nodiscard]] Registration onFire(std::function<void()> fn) const;

  // For multi-waits: claims the waiter at once when fired, else registers it until removed.
  bool arm(const detail::WaiterPtr& w, int index) const;
  void disarm(const detail::WaiterPtr& w) const;
  // Waits armed and not yet released (blocked wait() calls and multi-waits); for tests that must
  // know a waiter has reached its wait.
  size_t waiters() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tandri
