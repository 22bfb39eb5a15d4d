#include "tandri/store/sqlstore/lid_map.hpp"

#include <mutex>
#include <set>

#include "common/format.hpp"
#include "tandri/store/sqlstore/sql_util.hpp"

namespace tandri::store {
namespace {

JID withUser(const JID& in, const std::string& user, std::string_view server) {
  JID out;
  out.User = user;
  out.Device = in.Device;
  out.Server = std::string(server);
  return out;
}

bool validPair(const JID& lid, const JID& pn) { return lid.Server == HiddenUserServer && pn.Server == DefaultUserServer; }

}  // namespace

pv::Result<JID> CachedLIDMap::lookup(Ctx ctx, const JID& in, bool pnToLID) {
  Map& forward = pnToLID ? pnToLIDCache_ : lidToPNCache_;
  Map& reverse = pnToLID ? lidToPNCache_ : pnToLIDCache_;
  const std::string_view target = pnToLID ? HiddenUserServer : DefaultUserServer;
  const auto result = [&](const std::string& user) { return user.empty() ? JID{} : withUser(in, user, target); };
  const auto read = [&]() -> pv::Result<std::string> {
    auto row = db_->queryRow(ctx, pnToLID ? "SELECT lid FROM tandri_lid_map WHERE pn=?1" : "SELECT pn FROM tandri_lid_map WHERE lid=?1",
                             {in.User});
    if (!row) return pv::fail(row.error());
    std::string value;
    if (*row) {
      if (auto st = (*row)->scan(value); !st) return pv::fail(st.error());
    }
    return value;
  };
  // The transaction may have changed the pair (or be rolled back later): its view is read from
  // the table and never enters the caches.
  if (db_->inTxn(ctx)) {
    auto value = read();
    if (!value) return pv::fail(value.error());
    return result(*value);
  }
  {
    std::shared_lock lock(lidCacheLock_);
    if (auto it = forward.find(in.User); it != forward.end()) return result(it->second);
  }
  std::unique_lock lock(lidCacheLock_);
  auto value = read();
  if (!value) return pv::fail(value.error());
  forward[in.User] = *value;
  if (!value->empty()) reverse[*value] = in.User;
  return result(*value);
}

pv::Result<JID> CachedLIDMap::GetLIDForPN(Ctx ctx, const JID& pn) {
  if (pn.Server != DefaultUserServer) return pv::fail(pv::format("invalid GetLIDForPN call with non-PN JID %s", pn.toString()));
  return lookup(ctx, pn, true);
}

pv::Result<JID> CachedLIDMap::GetPNForLID(Ctx ctx, const JID& lid) {
  if (lid.Server != HiddenUserServer) {
    return pv::fail(pv::format("invalid GetPNForLID call with non-LID JID %s", lid.toString()));
  }
  return lookup(ctx, lid, false);
}

LIDsForPNs CachedLIDMap::GetManyLIDsForPNs(Ctx ctx, const std::vector<JID>& pns) {
  LIDsForPNs found;
  auto& out = found.LIDs;
  if (pns.empty()) return found;
  // As in lookup: a transaction's reads bypass the caches both ways.
  const bool fill = !db_->inTxn(ctx);
  std::vector<std::string> missing;
  std::unordered_map<std::string, std::vector<JID>> waiting;
  {
    std::shared_lock<std::shared_mutex> lock(lidCacheLock_, std::defer_lock);
    if (fill) lock.lock();
    for (const JID& pn : pns) {
      if (pn.Server != DefaultUserServer) continue;
      if (fill) {
        if (auto it = pnToLIDCache_.find(pn.User); it != pnToLIDCache_.end() && !it->second.empty()) {
          out[pn] = withUser(pn, it->second, HiddenUserServer);
          continue;
        }
      }
      if (waiting[pn.User].empty()) missing.push_back(pn.User);
      waiting[pn.User].push_back(pn);
    }
  }
  if (missing.empty()) return found;
  std::unique_lock<std::shared_mutex> lock(lidCacheLock_, std::defer_lock);
  if (fill) lock.lock();
  auto st = sql::forBatches(missing.size(), sql::kMaxParams, [&](size_t b, size_t e) -> pv::Status {
    std::vector<sqldb::Arg> args(missing.begin() + static_cast<ptrdiff_t>(b), missing.begin() + static_cast<ptrdiff_t>(e));
    auto rows = db_->query(ctx, "SELECT lid, pn FROM tandri_lid_map WHERE pn IN (" + sql::placeholders(1, e - b) + ")", args);
    if (!rows) return pv::fail(rows.error());
    for (const auto& r : *rows) {
      std::string lid, pn;
      if (auto s = r.scan(lid, pn); !s) return s;
      if (fill) {
        pnToLIDCache_[pn] = lid;
        lidToPNCache_[lid] = pn;
      }
      for (const JID& in : waiting[pn]) out[in] = withUser(in, lid, HiddenUserServer);
    }
    return {};
  });
  // Rows read before a failing batch or row stay in the result (and, outside a transaction, in
  // the caches).
  if (!st) found.Err = st.error();
  return found;
}

pv::Status CachedLIDMap::storePair(Ctx ctx, const std::string& lid, const std::string& pn) {
  if (auto r = db_->exec(ctx, "DELETE FROM tandri_lid_map WHERE pn=?1 AND lid<>?2", {pn, lid}); !r) return pv::fail(r.error());
  auto r = db_->exec(ctx,
                     "INSERT INTO tandri_lid_map (lid, pn) VALUES (?1, ?2) "
                     "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE tandri_lid_map.pn<>excluded.pn",
                     {lid, pn});
  if (!r) return pv::fail(r.error());
  return {};
}

// Sets both directions to the new pair and drops the old partners that still point at it.
void CachedLIDMap::applyPair(const std::string& lid, const std::string& pn) {
  std::string oldLID = pnToLIDCache_.count(pn) ? pnToLIDCache_[pn] : "";
  std::string oldPN = lidToPNCache_.count(lid) ? lidToPNCache_[lid] : "";
  pnToLIDCache_[pn] = lid;
  lidToPNCache_[lid] = pn;
  if (!oldPN.empty() && oldPN != pn) {
    if (auto it = pnToLIDCache_.find(oldPN); it != pnToLIDCache_.end() && it->second == lid) pnToLIDCache_.erase(it);
  }
  if (!oldLID.empty() && oldLID != lid) {
    if (auto it = lidToPNCache_.find(oldLID); it != lidToPNCache_.end() && it->second == pn) lidToPNCache_.erase(it);
  }
}

pv::Status CachedLIDMap::PutLIDMapping(Ctx ctx, const JID& lid, const JID& pn) {
  if (!validPair(lid, pn)) return pv::fail(pv::format("invalid PutLIDMapping call %s/%s", lid.toString(), pn.toString()));
  return putMappings(ctx, {LIDMapping{lid, pn}});
}

pv::Status CachedLIDMap::PutManyLIDMappings(Ctx ctx, const std::vector<LIDMapping>& mappings) {
  return putMappings(ctx, mappings);
}

pv::Status CachedLIDMap::putMappings(Ctx ctx, const std::vector<LIDMapping>& mappings) {
  // Inside a transaction the committed caches say nothing of what it wrote, so every pair is
  // stored (a known one costs two statements that change nothing); outside one the known pairs
  // are skipped. The cache lock is never held while the transaction waits for the write lock:
  // a receive batch holds that lock and reads the caches.
  const bool inTxn = db_->inTxn(ctx);
  std::vector<std::pair<std::string, std::string>> todo;
  std::set<std::pair<std::string, std::string>> seen;
  {
    std::shared_lock<std::shared_mutex> lock(lidCacheLock_, std::defer_lock);
    if (!inTxn) lock.lock();
    for (const auto& m : mappings) {
      if (!validPair(m.LID, m.PN)) {
        log_->Debugf("Ignoring invalid entry in PutManyLIDMappings entry_lid=%s entry_pn=%s", m.LID.toString(), m.PN.toString());
        continue;
      }
      if (!inTxn) {
        if (auto it = pnToLIDCache_.find(m.PN.User); it != pnToLIDCache_.end() && it->second == m.LID.User) continue;
      }
      if (!seen.insert({m.LID.User, m.PN.User}).second) continue;
      todo.emplace_back(m.LID.User, m.PN.User);
    }
  }
  if (todo.empty()) return {};
  return db_->doTxn(ctx, [&](Ctx tx) -> pv::Status {
    for (const auto& [lid, pn] : todo) {
      if (auto s = storePair(tx, lid, pn); !s) return s;
    }
    // The outermost transaction's commit runs this after the connection is given back, with no
    // store lock held; a rollback (of it or of this savepoint) drops it.
    db_->afterCommit(tx, [this, todo] {
      std::unique_lock relock(lidCacheLock_);
      for (const auto& [l, p] : todo) applyPair(l, p);
    });
    return {};
  });
}

}  // namespace tandri::store
