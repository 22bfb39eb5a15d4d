/*
 * Keeps one device's pending app-state mutations in a table until the caller deletes them. Each
 * operation that touches the table first makes sure that it exists, then works only on rows
 * carrying the device's own JID, so stores for several devices can share one database. The ids
 * assigned on insertion tie the calls together: they are returned by the put, read back with the
 * rows, and name what to delete.
 */
#include "tandri/store/sqlstore/appstate_pending.hpp"

namespace tandri::store {

namespace {

// With AUTOINCREMENT, SQLite does not give a deleted row's id to a later one, so an id kept by a
// caller cannot come to name a newer mutation.
const char* const kCreate = R"(CREATE TABLE IF NOT EXISTS tandri_app_state_pending (
	id         INTEGER PRIMARY KEY AUTOINCREMENT,
	our_jid    TEXT    NOT NULL,
	collection TEXT    NOT NULL,
	full_sync  BOOLEAN NOT NULL,
	mutation   bytea   NOT NULL,
	FOREIGN KEY (our_jid) REFERENCES tandri_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
))";

}  // namespace

SQLAppStatePending::SQLAppStatePending(std::shared_ptr<sqldb::DB> db, const JID& jid)
    : db_(std::move(db)), jid_(jid.toString()), table_(kCreate) {}

// The returned ids are in the order of `rows`; an id already set in a row is ignored.
pv::Result<std::vector<int64_t>> SQLAppStatePending::PutPendingAppState(const Context& ctx,
                                                                        const std::vector<PendingAppStateMutation>& rows) {
  if (auto st = ensureTable(ctx); !st) return pv::fail(st.error());
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  // One transaction: one sync for a patch's mutations, and none of them kept without the others.
  auto st = db_->doTxn(ctx, [&](const Context& tx) -> pv::Status {
    for (const auto& row : rows) {
      // One row per statement, because lastInsertId reports a single id and the caller needs one
      // for each mutation.
      auto r = db_->exec(tx, "INSERT INTO tandri_app_state_pending (our_jid, collection, full_sync, mutation) VALUES (?, ?, ?, ?)",
                         {jid_, row.collection, row.fullSync, row.mutation});
      if (!r) return pv::fail(r.error());
      ids.push_back(r->lastInsertId);
    }
    return {};
  });
  if (!st) return pv::fail(st.error());
  return ids;
}

// Ordering by id returns the mutations in the order in which they were inserted.
pv::Result<std::vector<PendingAppStateMutation>> SQLAppStatePending::GetPendingAppState(const Context& ctx) {
  if (auto st = ensureTable(ctx); !st) return pv::fail(st.error());
  auto rows = db_->query(ctx,
                         "SELECT id, collection, full_sync, mutation FROM tandri_app_state_pending WHERE our_jid=? ORDER BY id",
                         {jid_});
  if (!rows) return pv::fail(rows.error());
  std::vector<PendingAppStateMutation> out;
  for (const auto& row : *rows) {
    PendingAppStateMutation p;
    if (auto st = row.scan(p.id, p.collection, p.fullSync, p.mutation); !st) return pv::fail(st.error());
    out.push_back(std::move(p));
  }
  return out;
}

// An id that has no row is passed over without error, so repeating a deletion is harmless.
pv::Status SQLAppStatePending::DeletePendingAppState(const Context& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  if (auto st = ensureTable(ctx); !st) return st;
  return db_->doTxn(ctx, [&](const Context& tx) -> pv::Status {
    for (int64_t id : ids) {
      auto r = db_->exec(tx, "DELETE FROM tandri_app_state_pending WHERE our_jid=? AND id=?", {jid_, id});
      if (!r) return pv::fail(r.error());
    }
    return {};
  });
}

}  // namespace tandri::store
