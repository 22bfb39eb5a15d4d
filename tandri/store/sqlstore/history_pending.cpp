/*
 * Keeps a per-device queue of history sync notifications in SQL, so that they can be listed in
 * order, counted per attempt and removed by key. Each operation first makes sure the table exists,
 * then works only on rows carrying the device's JID.
 */
#include "tandri/store/sqlstore/history_pending.hpp"

namespace tandri::store {

namespace {

// The key is unique per device, not globally, so two devices can hold the same one. The foreign
// key means the device's row must exist before anything can be queued for it.
const char* const kCreate = R"(CREATE TABLE IF NOT EXISTS tandri_history_sync_pending (
	our_jid      TEXT    NOT NULL,
	key          bytea   NOT NULL,
	notification bytea   NOT NULL,
	attempts     INTEGER NOT NULL DEFAULT 0,
	seq          INTEGER NOT NULL,
	PRIMARY KEY (our_jid, key),
	FOREIGN KEY (our_jid) REFERENCES tandri_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
))";

}  // namespace

SQLHistoryPending::SQLHistoryPending(std::shared_ptr<sqldb::DB> db, const JID& jid)
    : db_(std::move(db)), jid_(jid.toString()), table_(kCreate) {}

// Queuing a key twice succeeds and leaves the first row alone, with its notification, attempts and
// place in the queue. A new row gets the device's highest seq plus one: 1 in an empty queue, 4
// after 1, 2 and 3.
pv::Status SQLHistoryPending::PutPendingHistorySync(const Context& ctx, pv::ByteView key, pv::ByteView notification) {
  if (auto st = ensureTable(ctx); !st) return st;
  auto r = db_->exec(ctx,
                     "INSERT INTO tandri_history_sync_pending (our_jid, key, notification, seq) VALUES (?1, ?2, ?3, "
                     "(SELECT COALESCE(MAX(seq), 0) + 1 FROM tandri_history_sync_pending WHERE our_jid=?1)) "
                     "ON CONFLICT (our_jid, key) DO NOTHING",
                     {jid_, key, notification});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Result<std::vector<PendingHistorySync>> SQLHistoryPending::GetPendingHistorySyncs(const Context& ctx) {
  if (auto st = ensureTable(ctx); !st) return pv::fail(st.error());
  // Ordering by seq returns the entries in the order they were queued; attempts do not affect it.
  auto rows = db_->query(ctx,
                         "SELECT key, notification, attempts FROM tandri_history_sync_pending WHERE our_jid=?1 ORDER BY seq",
                         {jid_});
  if (!rows) return pv::fail(rows.error());
  std::vector<PendingHistorySync> out;
  for (const auto& row : *rows) {
    PendingHistorySync p;
    int64_t attempts = 0;
    if (auto st = row.scan(p.key, p.notification, attempts); !st) return pv::fail(st.error());
    p.attempts = static_cast<int>(attempts);
    out.push_back(std::move(p));
  }
  return out;
}

// Adds one attempt, then reads the count back, so a first call on a queued key returns 1.
pv::Result<int> SQLHistoryPending::NoteHistorySyncAttempt(const Context& ctx, pv::ByteView key) {
  if (auto st = ensureTable(ctx); !st) return pv::fail(st.error());
  auto r = db_->exec(ctx, "UPDATE tandri_history_sync_pending SET attempts=attempts+1 WHERE our_jid=?1 AND key=?2",
                     {jid_, key});
  if (!r) return pv::fail(r.error());
  auto row = db_->queryRow(ctx, "SELECT attempts FROM tandri_history_sync_pending WHERE our_jid=?1 AND key=?2", {jid_, key});
  if (!row) return pv::fail(row.error());
  // Remains 0 when the key is not queued: the update then matches no row and the caller gets 0
  // rather than an error.
  int64_t attempts = 0;
  if (*row) {
    if (auto st = (*row)->scan(attempts); !st) return pv::fail(st.error());
  }
  return static_cast<int>(attempts);
}

// Removing a key that is not queued also succeeds, so repeating a delete does no harm.
pv::Status SQLHistoryPending::DeletePendingHistorySync(const Context& ctx, pv::ByteView key) {
  if (auto st = ensureTable(ctx); !st) return st;
  auto r = db_->exec(ctx, "DELETE FROM tandri_history_sync_pending WHERE our_jid=?1 AND key=?2", {jid_, key});
  if (!r) return pv::fail(r.error());
  return {};
}

}  // namespace tandri::store
