/*
 * Builds the numbered placeholder lists of SQL statements and creates a table on first use.
 */
#include "tandri/store/sqlstore/sql_util.hpp"

namespace tandri::store::sql {

std::string placeholders(size_t first, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; i++) {
    if (i) out += ',';
    out += '?';
    out += std::to_string(first + i);
  }
  return out;
}

pv::Status FirstUseTable::ensure(sqldb::DB& db, const Context& ctx) {
  if (made_->load()) return {};
  if (auto r = db.exec(ctx, ddl_); !r) return pv::fail(r.error());
  // The lambda copies the shared pointer, so the flag outlives this object if the commit comes
  // later.
  db.afterCommit(ctx, [made = made_] { *made = true; });
  return {};
}

}  // namespace tandri::store::sql
