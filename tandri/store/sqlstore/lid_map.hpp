// CachedLIDMap: the one-to-one map between phone-number users and LID users, kept in
// tandri_lid_map (bare user parts, shared by every device of the database) and in memory in both
// directions, so that lookups need no query once a user has been seen. Device numbers are not part
// of a pair: a lookup carries its input's device number over to its result.
//
// A cache entry with empty text remembers that a single lookup found no pair; such misses are
// bounded in number and bytes per direction (miss_bound.hpp), the oldest forgotten first. The caches hold
// committed pairs only: a write drops the entries it changed after its outermost transaction
// commits (never when it or its savepoint rolls back), a lookup outside a transaction fills them
// from the table, and a lookup made inside a transaction reads the table on the transaction's
// connection, without reading or filling the caches, since what it sees may be rolled back. The
// caches end equal to the table whatever order overlapping commits end in, and of two calls
// storing pairs of one user the later call's pair is kept (cache_writes.hpp).
//
// Lock order: the database's write lock comes before lidCacheLock. The cache lock is held only
// around memory, never across a read of the table or while a write waits for the write lock, so
// a transaction holding the write lock (a receive batch) may take it at any time.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/store/sqlstore/cache_writes.hpp"
#include "tandri/store/sqlstore/miss_bound.hpp"
#include "tandri/store/stores.hpp"
#include "tandri/util/log.hpp"

namespace tandri::store {

class CachedLIDMap final : public LIDStore {
 public:
  CachedLIDMap(std::shared_ptr<sqldb::DB> db, LoggerPtr log, MissLimits misses = {})
      : db_(std::move(db)), log_(std::move(log)), pnMisses_(misses), lidMisses_(misses) {}

  pv::Result<JID> GetLIDForPN(Ctx ctx, const JID& pn) override;
  pv::Result<JID> GetPNForLID(Ctx ctx, const JID& lid) override;
  LIDsForPNs GetManyLIDsForPNs(Ctx ctx, const std::vector<JID>& pns) override;
  pv::Status PutLIDMapping(Ctx ctx, const JID& lid, const JID& pn) override;
  pv::Status PutManyLIDMappings(Ctx ctx, const std::vector<LIDMapping>& mappings) override;
  const CacheWrites& writesForTesting() const { return writes_; }
  struct CacheSize {
    size_t entries, missesListed, missBytes;  // both directions
  };
  CacheSize cacheSizeForTesting();

 private:
  using Map = std::unordered_map<std::string, std::string>;
  pv::Result<JID> lookup(Ctx ctx, const JID& in, bool pnToLID);
  // Stores the valid, new pairs of the list in one transaction; invalid ones are logged and skipped.
  pv::Status putMappings(Ctx ctx, const std::vector<LIDMapping>& mappings);
  // The statements of one pair (write lock held); true when they changed the table.
  pv::Result<bool> storePair(Ctx ctx, const std::string& lid, const std::string& pn);
  // Cache changes, lidCacheLock held: a pair read from the table, and a changed pair's entries.
  void applyPair(const std::string& lid, const std::string& pn);
  void dropPair(const std::string& lid, const std::string& pn);

  std::shared_ptr<sqldb::DB> db_;
  LoggerPtr log_;
  std::shared_mutex lidCacheLock_;
  Map pnToLIDCache_;
  Map lidToPNCache_;
  MissBound<std::string> pnMisses_;   // of pnToLIDCache_
  MissBound<std::string> lidMisses_;  // of lidToPNCache_
  CacheWrites writes_;  // keys "p:<pn user>" and "l:<lid user>"
};

}  // namespace tandri::store
