/*
 * Brings a database up to kLatestVersion. Upgrade gets the stored version from ReadVersion, which
 * first puts the version table in order, then follows the slots of steps() from there, each step
 * leading to the version it ends at. Steps that succeeded stay committed when a later one fails,
 * so another call resumes from the last of them.
 */
#include "tandri/store/sqlstore/upgrades/upgrade.hpp"

#include "common/format.hpp"
#include "tandri/store/sqlstore/upgrades/steps.hpp"

namespace tandri::store::upgrades {

const pv::Error ErrUnsupportedDatabaseVersion = pv::Error::named("unsupported database schema version");

pv::Result<Version> ReadVersion(const Context& ctx, sqldb::DB& db) {
  if (auto r = db.exec(ctx, "CREATE TABLE IF NOT EXISTS tandri_version (version INTEGER, compat INTEGER)"); !r) {
    return pv::fail(r.error());
  }
  auto cols = db.query(ctx, "SELECT name FROM pragma_table_info('tandri_version') WHERE name='compat'");
  if (!cols) return pv::fail(cols.error());
  if (cols->empty()) {
    if (auto r = db.exec(ctx, "ALTER TABLE tandri_version ADD COLUMN compat INTEGER"); !r) return pv::fail(r.error());
  }
  auto row = db.queryRow(ctx, "SELECT version, compat FROM tandri_version LIMIT 1");
  if (!row) return pv::fail(row.error());
  Version v;
  if (!*row) return v;
  // Both columns can be NULL, so they are read as optionals.
  std::optional<int64_t> version, compat;
  if (auto st = (*row)->scan(version, compat); !st) return pv::fail(st.error());
  v.version = static_cast<int>(version.value_or(0));
  // Version 7 without a compat gives (7, 7). Version 20 without one gives (20, 20), which Upgrade
  // then refuses.
  v.compat = compat.value_or(0) == 0 ? v.version : static_cast<int>(*compat);
  return v;
}

pv::Status Upgrade(const Context& ctx, sqldb::DB& db) {
  auto v = ReadVersion(ctx, db);
  if (!v) return pv::fail(v.error());
  if (kLatestVersion < v->compat) {
    return pv::fail(pv::errorf("%w: currently on v%d (compatible down to v%d), latest known: v%d",
                               ErrUnsupportedDatabaseVersion, v->version, v->compat, kLatestVersion));
  }
  int version = v->version;
  while (version < kLatestVersion) {
    const auto& step = steps()[static_cast<size_t>(version)];
    if (!step) {
      version++;
      continue;
    }
    auto st = db.doTxn(ctx, [&](const Context& tx) -> pv::Status {
      // The statements must use tx, the context that carries the transaction; with ctx they would
      // not be part of it.
      if (auto r = db.exec(tx, step->sql); !r) return pv::fail(r.error());
      // Delete and insert leave exactly one row, also on a fresh database, where an UPDATE would
      // find nothing to change.
      if (auto r = db.exec(tx, "DELETE FROM tandri_version"); !r) return pv::fail(r.error());
      if (auto r = db.exec(tx, "INSERT INTO tandri_version (version, compat) VALUES (?1, ?2)", {step->to, step->compat}); !r) {
        return pv::fail(r.error());
      }
      return {};
    });
    if (!st) return pv::fail(pv::errorf("failed to run upgrade v%d->v%d: %w", version, step->to, st.error()));
    // A step can cover several versions: the one from 0 ends the loop at once with 16.
    version = step->to;
  }
  return {};
}

}  // namespace tandri::store::upgrades
