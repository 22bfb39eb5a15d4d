// The SQL form of AppStatePendingStore for one device: table tandri_app_state_pending, made on
// first use (sql::FirstUseTable: not part of the versioned schema). Rows go with their device's
// row.
#pragma once

#include "tandri/store/appstate_pending.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/store/sqlstore/sql_util.hpp"
#include "tandri/types/jid.hpp"

#include <memory>

namespace tandri::store {

class SQLAppStatePending final : public AppStatePendingStore {
 public:
  SQLAppStatePending(std::shared_ptr<sqldb::DB> db, const JID& jid);

  pv::Result<std::vector<int64_t>> PutPendingAppState(const Context&,
                                                      const std::vector<PendingAppStateMutation>& rows) override;
  pv::Result<std::vector<PendingAppStateMutation>> GetPendingAppState(const Context&) override;
  pv::Status DeletePendingAppState(const Context&, const std::vector<int64_t>& ids) override;

 private:
  pv::Status ensureTable(const Context& ctx) { return table_.ensure(*db_, ctx); }
  std::shared_ptr<sqldb::DB> db_;
  std::string jid_;
  sql::FirstUseTable table_;
};

}  // namespace tandri::store
