// SQLStore: app-state sync keys, collection versions and mutation MACs.
#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/store/sqlstore/sql_store.hpp"
#include "tandri/store/sqlstore/sql_util.hpp"

namespace tandri::store {
namespace {

// Mutation MACs per insert statement: 3 shared parameters and 2 per MAC.
constexpr size_t kMACsPerInsert = 400;
// Length in bytes of a collection's hash. It sizes the zero hash that GetAppStateVersion returns
// for an absent row and is checked there on every stored one. PutAppStateVersion stores what it is
// given, so a caller must pass exactly this many bytes for the row to be readable again.
constexpr size_t kHashSize = 128;

}  // namespace

// Keeps the newest form of a key: a conflicting row is replaced only by a strictly later
// timestamp, and a refused update still counts as success. With 200 stored, a key stamped 150 or
// 200 changes nothing, while 201 replaces data, timestamp and fingerprint together.
pv::Status SQLStore::PutAppStateSyncKey(Ctx ctx, pv::ByteView id, const AppStateSyncKey& key) {
  auto r = db().exec(ctx,
                     "INSERT INTO tandri_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
                     "VALUES (?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT (jid, key_id) DO UPDATE SET key_data=excluded.key_data, timestamp=excluded.timestamp, "
                     "fingerprint=excluded.fingerprint WHERE excluded.timestamp > tandri_app_state_sync_keys.timestamp",
                     {JID_, id, key.Data, key.Timestamp, key.Fingerprint});
  if (!r) return pv::fail(r.error());
  return {};
}

// An unknown id gives an empty optional, so an error here means that the query or the scan failed.
// The id is not copied into the result.
pv::Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(Ctx ctx, pv::ByteView id) {
  auto row = db().queryRow(ctx, "SELECT key_data, timestamp, fingerprint FROM tandri_app_state_sync_keys WHERE jid=?1 AND key_id=?2",
                           {JID_, id});
  if (!row) return pv::fail(row.error());
  if (!*row) return std::optional<AppStateSyncKey>{};
  AppStateSyncKey k;
  if (auto st = (*row)->scan(k.Data, k.Timestamp, k.Fingerprint); !st) return pv::fail(st.error());
  return std::optional<AppStateSyncKey>(std::move(k));
}

// The rows come in no promised order, and one row that cannot be scanned fails the whole call
// instead of being left out.
pv::Result<std::vector<AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(Ctx ctx) {
  auto rows = db().query(ctx, "SELECT key_data, timestamp, fingerprint FROM tandri_app_state_sync_keys WHERE jid=?1", {JID_});
  if (!rows) return pv::fail(rows.error());
  std::vector<AppStateSyncKey> out;
  for (const auto& r : *rows) {
    AppStateSyncKey k;
    if (auto st = r.scan(k.Data, k.Timestamp, k.Fingerprint); !st) return pv::fail(st.error());
    out.push_back(std::move(k));
  }
  return out;
}

// Picks by the timestamp column, not by insertion order. A device without keys gets empty bytes
// and no error, so the caller has to test for that; between equal timestamps the choice is
// unspecified.
pv::Result<pv::Bytes> SQLStore::GetLatestAppStateSyncKeyID(Ctx ctx) {
  auto row = db().queryRow(ctx, "SELECT key_id FROM tandri_app_state_sync_keys WHERE jid=?1 ORDER BY timestamp DESC LIMIT 1", {JID_});
  if (!row) return pv::fail(row.error());
  pv::Bytes id;
  if (*row) {
    if (auto st = (*row)->scan(id); !st) return pv::fail(st.error());
  }
  return id;
}

// Unlike the sync keys, this overwrites without comparing: a lower version replaces a higher one.
// The version is stored as a signed 64-bit integer and cast back on reading.
pv::Status SQLStore::PutAppStateVersion(Ctx ctx, const std::string& name, uint64_t version, pv::ByteView hash) {
  auto r = db().exec(ctx,
                     "INSERT INTO tandri_app_state_version (jid, name, version, hash) VALUES (?1, ?2, ?3, ?4) "
                     "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
                     {JID_, name, static_cast<int64_t>(version), hash});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Result<AppStateVersion> SQLStore::GetAppStateVersion(Ctx ctx, const std::string& name) {
  // The state of a collection that was never stored, or was deleted: version 0 with an all-zero
  // hash.
  AppStateVersion out{0, pv::Bytes(kHashSize, 0)};
  auto row = db().queryRow(ctx, "SELECT version, hash FROM tandri_app_state_version WHERE jid=?1 AND name=?2", {JID_, name});
  if (!row) return pv::fail(row.error());
  if (!*row) return out;
  int64_t version = 0;
  pv::Bytes hash;
  if (auto st = (*row)->scan(version, hash); !st) return pv::fail(st.error());
  if (hash.size() != kHashSize) return pv::fail(ErrInvalidLength);
  // Version 0 is what an absent row reads as, so a row that holds it is refused and cannot be
  // mistaken for a collection not yet synced.
  if (version == 0) {
    return pv::fail(pv::format("invalid saved app state version 0 for name %s (hash %s)", name, pv::hexEncode(hash)));
  }
  return AppStateVersion{static_cast<uint64_t>(version), std::move(hash)};
}

pv::Status SQLStore::DeleteAppStateVersion(Ctx ctx, const std::string& name) {
  auto r = db().exec(ctx, "DELETE FROM tandri_app_state_version WHERE jid=?1 AND name=?2", {JID_, name});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Status SQLStore::PutAppStateMutationMACs(Ctx ctx, const std::string& name, uint64_t version,
                                             const std::vector<AppStateMutationMAC>& macs) {
  if (macs.empty()) return {};
  return db().doTxn(ctx, [&](Ctx tx) -> pv::Status {
    // The batches share the transaction, so a failure in a later one also undoes those before it.
    // 1000 MACs go out as statements of 400, 400 and 200 rows.
    return sql::forBatches(macs.size(), kMACsPerInsert, [&](size_t b, size_t e) -> pv::Status {
      std::string q = "INSERT INTO tandri_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
      std::vector<sqldb::Arg> args{JID_, name, static_cast<int64_t>(version)};
      for (size_t i = b; i < e; i++) {
        // Counts from the start of the batch, because each statement has its own argument list.
        // Row 0 takes ?4 and ?5, row 1 takes ?6 and ?7, and row 399 ends at ?803, which is 3 + 2 *
        // 400.
        const size_t n = i - b;
        q += pv::format("%s(?1, ?2, ?3, ?%d, ?%d)", n ? "," : "", 2 * n + 4, 2 * n + 5);
        args.emplace_back(macs[i].IndexMAC);
        args.emplace_back(macs[i].ValueMAC);
      }
      auto r = db().exec(tx, q, args);
      if (!r) return pv::fail(r.error());
      return {};
    });
  });
}

// Removes the given indexes under every version of the collection, since the version is not part
// of the condition. An index with no row is no error.
pv::Status SQLStore::DeleteAppStateMutationMACs(Ctx ctx, const std::string& name, const std::vector<pv::Bytes>& indexMACs) {
  if (indexMACs.empty()) return {};
  // A caller's list longer than one statement can take is deleted in slices of one transaction.
  const size_t per = sql::kMaxParams - 2;
  const auto del = [&](Ctx c) -> pv::Status {
    return sql::forBatches(indexMACs.size(), per, [&](size_t b, size_t e) -> pv::Status {
      std::vector<sqldb::Arg> args{JID_, name};
      for (size_t i = b; i < e; i++) args.emplace_back(indexMACs[i]);
      // The list's placeholders are numbered from 3, after the device and the name, in the order
      // in which args was filled.
      auto r = db().exec(c, "DELETE FROM tandri_app_state_mutation_macs WHERE jid=?1 AND name=?2 AND index_mac IN (" +
                                sql::placeholders(3, e - b) + ")",
                         args);
      if (!r) return pv::fail(r.error());
      return {};
    });
  };
  // A single statement is atomic by itself, so a transaction is opened only when there is more
  // than one slice.
  return indexMACs.size() > per ? db().doTxn(ctx, del) : del(ctx);
}

// An index may have rows under several versions; the highest version supplies the value. Empty
// bytes mean that there is no row.
pv::Result<pv::Bytes> SQLStore::GetAppStateMutationMAC(Ctx ctx, const std::string& name, pv::ByteView indexMAC) {
  auto row = db().queryRow(ctx,
                           "SELECT value_mac FROM tandri_app_state_mutation_macs WHERE jid=?1 AND name=?2 AND index_mac=?3 "
                           "ORDER BY version DESC LIMIT 1",
                           {JID_, name, indexMAC});
  if (!row) return pv::fail(row.error());
  pv::Bytes out;
  if (*row) {
    if (auto st = (*row)->scan(out); !st) return pv::fail(st.error());
  }
  return out;
}

}  // namespace tandri::store
