// Shared pieces of the SQL store: numbered placeholders, batching within SQLite's parameter limit,
// the time forms of the tables, and tables made on first use.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/util/unix_time.hpp"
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
inline TimePoint fromUnixSeconds(int64_t s) { return unixTime(s, kSecond); }
inline TimePoint fromUnixMillis(int64_t ms) { return unixTime(ms, kMillisecond); }

// A table outside the versioned schema (databases written before it existed, and programs that
// never use it, are unaffected), made by the first statement that needs it. The making counts as
// done once it has committed: made inside a transaction that rolls back, it is made again by the
// next call.
class FirstUseTable {
 public:
  explicit FirstUseTable(const char* ddl) : ddl_(ddl) {}
  pv::Status ensure(sqldb::DB& db, const Context& ctx);

 private:
  const char* ddl_;  // CREATE TABLE IF NOT EXISTS …
  std::shared_ptr<std::atomic<bool>> made_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tandri::store::sql
