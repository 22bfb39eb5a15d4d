// Shared pieces of the SQL store: numbered placeholders, batching within SQLite's parameter limit, and the time forms of the tables.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/context.hpp"

namespace tandri::store::sql {

// Parameters per statement: SQLite's historical default limit, which every build accepts. Lists
// longer than a statement can take are cut into statements inside one transaction.
inline constexpr size_t kMaxParams = 999;

// "?first,?first+1,…" — count numbered placeholders joined by commas.
std::string placeholders(size_t first, size_t count);

// Calls fn(begin, end) for consecutive slices of at most `per` elements.
template <class F>
pv::Status forBatches(size_t n, size_t per, F&& fn) {
  for (size_t i = 0; i < n; i += per) {
    if (auto st = fn(i, std::min(n, i + per)); !st) return st;
  }
  return {};
}

inline int64_t unixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t unixMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline TimePoint fromUnixSeconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }
inline TimePoint fromUnixMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

}  // namespace tandri::store::sql
