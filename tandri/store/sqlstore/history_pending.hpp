// The SQL form of HistorySyncPendingStore for one device: table tandri_history_sync_pending,
// made on first use (sql::FirstUseTable: not part of the versioned schema). Rows go with their
// device's row.
#pragma once

#include "tandri/store/history_pending.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/store/sqlstore/sql_util.hpp"
#include "tandri/types/jid.hpp"

#include <memory>

namespace tandri::store {

class SQLHistoryPending final : public HistorySyncPendingStore {
 public:
  SQLHistoryPending(std::shared_ptr<sqldb::DB> db, const JID& jid);

  pv::Status PutPendingHistorySync(const Context&, pv::ByteView key, pv::ByteView notification) override;
  pv::Result<std::vector<PendingHistorySync>> GetPendingHistorySyncs(const Context&) override;
  pv::Result<int> NoteHistorySyncAttempt(const Context&, pv::ByteView key) override;
  pv::Status DeletePendingHistorySync(const Context&, pv::ByteView key) override;

 private:
  pv::Status ensureTable(const Context& ctx) { return table_.ensure(*db_, ctx); }
  std::shared_ptr<sqldb::DB> db_;
  std::string jid_;
  sql::FirstUseTable table_;
};

}  // namespace tandri::store
