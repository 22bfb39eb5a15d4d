// A manual clock per test that lives to the end of the process: the client's tasks may outlive
// the test that made them. It starts at the real time, on which the loopback server's
// certificates are checked.
#pragma once

#include "tandri/util/clock.hpp"

#include <deque>
#include <mutex>

namespace tandri::testsupport {

inline ManualClock& keptClock() {
  static auto* clocks = new std::deque<ManualClock>();
  static std::mutex m;
  std::lock_guard l(m);
  return clocks->emplace_back(Clock::real().now());
}

}  // namespace tandri::testsupport
