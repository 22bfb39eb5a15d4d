// The SQL form of HistorySyncPendingStore for one device: table tandri_history_sync_pending,
// created on first use (it is not part of the versioned schema, so databases written before it
// existed, and programs that never use it, are unaffected). Rows go with their device's row.
#pragma once

#include "tandri/store/history_pending.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/types/jid.hpp"

#include <atomic>
#include <memory>

namespace tandri::store {

class SQLHistoryPending final : public HistorySyncPendingStore {
 public:
  SQLHistoryPending(std::shared_ptr<sqldb::DB> db, const JID& jid) : db_(std::move(db)), jid_(jid.toString()) {}

  pv::Status PutPendingHistorySync(const Context&, pv::ByteView key, pv::ByteView notification) override;
  pv::Result<std::vector<PendingHistorySync>> GetPendingHistorySyncs(const Context&) override;
  pv::Result<int> NoteHistorySyncAttempt(const Context&, pv::ByteView key) override;
  pv::Status DeletePendingHistorySync(const Context&, pv::ByteView key) override;

 private:
  pv::Status ensureTable(const Context& ctx);
  std::shared_ptr<sqldb::DB> db_;
  std::string jid_;
  std::atomic<bool> created_{false};
};

}  // namespace tandri::store
