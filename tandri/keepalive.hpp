// Keep-alive bookkeeping of one connection, without I/O: what one keep-alive's outcome means.
//
// A miss counts up and reports KeepAliveTimeout {count, time of the last answer}; once more than
// `maxFailTime` has passed since the last answer, every further miss also asks for a reset of the
// connection (with automatic reconnect on). The first answer after misses reports
// KeepAliveRestored and starts the count again.
#pragma once

#include "tandri/client_settings.hpp"
#include "tandri/util/clock.hpp"

#include <cstdint>
#include <random>

namespace tandri {

struct KeepAliveOutcome {
  bool timedOut = false;   // dispatch KeepAliveTimeout {errorCount, lastSuccess}
  int64_t errorCount = 0;
  TimePoint lastSuccess{};
  bool restored = false;   // dispatch KeepAliveRestored
  bool reset = false;      // force a reconnect
};

class KeepAliveTracker {
 public:
  KeepAliveTracker(TimePoint start, Duration maxFailTime) : lastSuccess_(start), maxFailTime_(maxFailTime) {}
  KeepAliveOutcome record(bool success, TimePoint now, bool autoReconnect);
  int64_t errorCount() const { return errorCount_; }

 private:
  TimePoint lastSuccess_;
  Duration maxFailTime_;
  int64_t errorCount_ = 0;
};

// A uniformly random whole number of milliseconds in [intervalMin, intervalMax).
Duration keepAlivePause(const ClientSettings& s, std::mt19937_64& rng);

}  // namespace tandri
