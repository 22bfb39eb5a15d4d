#include "tandri/store/sqlstore/lid_map.hpp"

#include <mutex>
#include <optional>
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

std::string pnKey(const std::string& pn) {
  return "p:" + pn;
}
std::string lidKey(const std::string& lid) {
  return "l:" + lid;
}

CacheWrites::Keys keysOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
  CacheWrites::Keys keys;
  for (const auto& [lid, pn] : pairs) {
    keys.push_back(lidKey(lid));
    keys.push_back(pnKey(pn));
  }
  return keys;
}

}  // namespace

pv::Result<JID> CachedLIDMap::lookup(Ctx ctx, const JID& in, bool pnToLID) {
  Map& forward = pnToLID ? pnToLIDCache_ : lidToPNCache_;
  MissBound<std::string>& misses = pnToLID ? pnMisses_ : lidMisses_;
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
  uint64_t generation;
  {
    std::shared_lock lock(lidCacheLock_);
    if (auto it = forward.find(in.User); it != forward.end()) return result(it->second);
    generation = writes_.generation();
  }
  auto value = read();
  if (!value) return pv::fail(value.error());
  std::unique_lock lock(lidCacheLock_);
  if (writes_.generation() == generation) {
    if (value->empty()) {
      forward[in.User] = "";
      misses.remember(in.User, missCost<std::string>(in.User.size(), sizeof(Map::value_type)),
                      [&](const std::string& k) {
                        if (auto it = forward.find(k); it != forward.end() && it->second.empty()) forward.erase(it);
                      });
    } else if (pnToLID) {
      applyPair(*value, in.User);
    } else {
      applyPair(in.User, *value);
    }
  }
  return result(*value);
}

CachedLIDMap::CacheSize CachedLIDMap::cacheSizeForTesting() {
  std::shared_lock lock(lidCacheLock_);
  return {pnToLIDCache_.size() + lidToPNCache_.size(), pnMisses_.entries() + lidMisses_.entries(),
          pnMisses_.bytes() + lidMisses_.bytes()};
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
  // As in lookup: a transaction's reads bypass the caches both ways, and the others read the
  // table without the cache's lock and fill the caches after, unless a commit changed them since.
  const bool fill = !db_->inTxn(ctx);
  std::vector<std::string> missing;
  std::unordered_map<std::string, std::vector<JID>> waiting;
  uint64_t generation = 0;
  {
    std::shared_lock<std::shared_mutex> lock(lidCacheLock_, std::defer_lock);
    if (fill) {
      lock.lock();
      generation = writes_.generation();  // guarded by the cache lock: read only with it held
    }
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
  std::vector<std::pair<std::string, std::string>> read;
  auto st = sql::forBatches(missing.size(), sql::kMaxParams, [&](size_t b, size_t e) -> pv::Status {
    std::vector<sqldb::Arg> args(missing.begin() + static_cast<ptrdiff_t>(b), missing.begin() + static_cast<ptrdiff_t>(e));
    auto rows = db_->query(ctx, "SELECT lid, pn FROM tandri_lid_map WHERE pn IN (" + sql::placeholders(1, e - b) + ")", args);
    if (!rows) return pv::fail(rows.error());
    for (const auto& r : *rows) {
      std::string lid, pn;
      if (auto s = r.scan(lid, pn); !s) return s;
      for (const JID& in : waiting[pn]) out[in] = withUser(in, lid, HiddenUserServer);
      read.emplace_back(std::move(lid), std::move(pn));
    }
    return {};
  });
  // Rows read before a failing batch or row stay in the result (and, outside a transaction, in
  // the caches).
  if (fill && !read.empty()) {
    std::unique_lock lock(lidCacheLock_);
    if (writes_.generation() == generation) {
      for (const auto& [lid, pn] : read) applyPair(lid, pn);
    }
  }
  if (!st) found.Err = st.error();
  return found;
}

pv::Result<bool> CachedLIDMap::storePair(Ctx ctx, const std::string& lid, const std::string& pn) {
  auto dropped = db_->exec(ctx, "DELETE FROM tandri_lid_map WHERE pn=?1 AND lid<>?2", {pn, lid});
  if (!dropped) return pv::fail(dropped.error());
  auto r = db_->exec(ctx,
                     "INSERT INTO tandri_lid_map (lid, pn) VALUES (?1, ?2) "
                     "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE tandri_lid_map.pn<>excluded.pn",
                     {lid, pn});
  if (!r) return pv::fail(r.error());
  return dropped->rowsAffected > 0 || r->rowsAffected > 0;
}

// Sets both directions to the pair and drops the old partners that still point at it.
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

// Drops both users' entries and those of the partners they were cached with.
void CachedLIDMap::dropPair(const std::string& lid, const std::string& pn) {
  if (auto it = pnToLIDCache_.find(pn); it != pnToLIDCache_.end()) {
    if (auto back = lidToPNCache_.find(it->second); back != lidToPNCache_.end() && back->second == pn)
      lidToPNCache_.erase(back);
    pnToLIDCache_.erase(it);
  }
  if (auto it = lidToPNCache_.find(lid); it != lidToPNCache_.end()) {
    if (auto back = pnToLIDCache_.find(it->second); back != pnToLIDCache_.end() && back->second == lid)
      pnToLIDCache_.erase(back);
    lidToPNCache_.erase(it);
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
  // stored (a known one costs two statements that change nothing); outside one a pair is skipped
  // when the caches hold it and no write of either user is in flight, else the call takes its
  // turn (cache_writes.hpp). The cache lock is never held while the transaction waits for the
  // write lock: a receive batch holds that lock and reads the caches.
  const bool inTxn = db_->inTxn(ctx);
  std::vector<std::pair<std::string, std::string>> todo;
  std::set<std::pair<std::string, std::string>> seen;
  std::optional<CacheWrites::Turn> turn;
  {
    std::unique_lock<std::shared_mutex> lock(lidCacheLock_, std::defer_lock);
    if (!inTxn) lock.lock();
    for (const auto& m : mappings) {
      if (!validPair(m.LID, m.PN)) {
        log_->Debugf("Ignoring invalid entry in PutManyLIDMappings entry_lid=%s entry_pn=%s", m.LID.toString(), m.PN.toString());
        continue;
      }
      if (!inTxn) {
        if (auto it = pnToLIDCache_.find(m.PN.User); it != pnToLIDCache_.end() && it->second == m.LID.User &&
                                                     !writes_.inFlight(pnKey(m.PN.User)) &&
                                                     !writes_.inFlight(lidKey(m.LID.User))) {
          continue;
        }
      }
      if (!seen.insert({m.LID.User, m.PN.User}).second) continue;
      todo.emplace_back(m.LID.User, m.PN.User);
    }
    if (todo.empty()) return {};
    if (!inTxn) turn.emplace(writes_.draw(keysOf(todo)));
  }
  if (turn && !turn->wait(ctx)) return pv::fail(ctx.err());
  return db_->doTxn(ctx, [&](Ctx tx) -> pv::Status {
    auto held = writes_.mark(keysOf(todo));
    std::vector<std::pair<std::string, std::string>> changed, kept;
    for (const auto& [lid, pn] : todo) {
      auto stored = storePair(tx, lid, pn);
      if (!stored) return pv::fail(stored.error());
      (*stored ? changed : kept).emplace_back(lid, pn);
    }
    // The outermost transaction's commit runs this after the connection is given back, with no
    // store lock held; a rollback (of it or of this savepoint) drops it. It drops what it
    // changed rather than setting it: another commit's change may run before or after it. A pair
    // the table already held is dropped only where the caches say otherwise (a remembered miss).
    db_->afterCommit(tx, [this, changed = std::move(changed), kept = std::move(kept), held] {
      std::unique_lock relock(lidCacheLock_);
      for (const auto& [l, p] : changed) dropPair(l, p);
      for (const auto& [l, p] : kept) {
        auto it = pnToLIDCache_.find(p);
        auto back = lidToPNCache_.find(l);
        const bool agrees =
            it != pnToLIDCache_.end() && it->second == l && back != lidToPNCache_.end() && back->second == p;
        const bool unknown = it == pnToLIDCache_.end() && back == lidToPNCache_.end();
        if (!agrees && !unknown) dropPair(l, p);
      }
      if (!changed.empty()) writes_.bump();
    });
    return {};
  });
}

}  // namespace tandri::store
