// Counts of time units that arrive from outside (a peer's attribute, a protobuf field, a stored
// column, an HTTP header) turned into the clock's Duration and TimePoint. Both count nanoseconds in
// an int64, about ±292 years, while a received count may be any int64 or uint64 of seconds or
// milliseconds: a count beyond that range saturates at the type's min()/max() instead of
// overflowing, and so does a sum of a time and such a duration. A saturated time still compares
// sensibly ("later than anything"), which is all its users need of it.
#pragma once

#include <cstdint>
#include <limits>

#include "tandri/util/clock.hpp"

namespace tandri {

// n units (unit > 0, e.g. std::chrono::seconds(1)), saturating.
constexpr Duration saturatingDuration(int64_t n, Duration unit) {
  const int64_t u = unit.count();
  if (n > std::numeric_limits<int64_t>::max() / u) return Duration::max();
  if (n < std::numeric_limits<int64_t>::min() / u) return Duration::min();
  return Duration(n * u);
}

constexpr Duration saturatingDuration(uint64_t n, Duration unit) {
  constexpr uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return n > top ? Duration::max() : saturatingDuration(static_cast<int64_t>(n), unit);
}

// t + d, saturating; for the monotonic clock's times as well.
template <class C>
constexpr std::chrono::time_point<C, Duration> saturatingAdd(std::chrono::time_point<C, Duration> t, Duration d) {
  using T = std::chrono::time_point<C, Duration>;
  int64_t sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) return d.count() > 0 ? T::max() : T::min();
  return T(Duration(sum));
}

// a - b, saturating.
constexpr Duration saturatingDifference(TimePoint a, TimePoint b) {
  int64_t diff = 0;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &diff)) {
    return a > b ? Duration::max() : Duration::min();
  }
  return Duration(diff);
}

// n units after the Unix epoch, saturating. A uint64 count (a protobuf field) above INT64_MAX
// reads as the far future, not as a negative count.
constexpr TimePoint unixTime(int64_t n, Duration unit) { return TimePoint{} + saturatingDuration(n, unit); }
constexpr TimePoint unixTime(uint64_t n, Duration unit) { return TimePoint{} + saturatingDuration(n, unit); }

inline constexpr Duration kSecond = std::chrono::seconds(1);
inline constexpr Duration kMillisecond = std::chrono::milliseconds(1);
inline constexpr Duration kMicrosecond = std::chrono::microseconds(1);

}  // namespace tandri
