// SQLStore: identity keys, sessions, pre-keys and sender keys of the Signal protocol, and the move
// of a contact's Signal state from its phone-number address to its LID.
#include "common/format.hpp"
#include "tandri/store/sqlstore/sql_store.hpp"
#include "tandri/store/sqlstore/sql_util.hpp"

namespace tandri::store {

// Reads and writes one device's rows in the identity, session, sender-key and pre-key tables.
// Simple calls run one statement on the caller's context, while multi-step ones open or join a
// transaction through doTxn and pass its context on to their helpers. MigratePNToLID ties the
// first three tables together: it renames the user part of their addresses, then records the user
// in migratedPNSessionsCache_ after commit so that later calls return early. Pre-keys follow a
// path of their own: GetOrGenPreKeys hands out rows not yet uploaded, MarkPreKeysAsUploaded flips
// their flag and RemovePreKey deletes them.
const pv::Error ErrInvalidLength = pv::Error::named("database returned byte array with illegal length");

namespace {

// Rows whose address column begins with the user text ?2 followed by ":" are exactly those in the
// range [?2 || ':', ?2 || ';') (";" follows ":" in byte order). A range, unlike LIKE, gives no
// character of the user text a meaning ("_" in every LID address would match any character).
#define PREFIX_OF(col) " " col " >= ?2 || ':' AND " col " < ?2 || ';' "

// Expects the columns key_id and key, in that order. The row holds only the private half, so the
// public half is derived again on each read.
pv::Result<PreKey> scanPreKey(const sqldb::Row& row) {
  int64_t id = 0;
  pv::Bytes key;
  if (auto st = row.scan(id, key); !st) return pv::fail(st.error());
  // The length must be checked before the copy, which takes its size from the blob and would write
  // past priv if the blob were longer.
  if (key.size() != 32) return pv::fail(ErrInvalidLength);
  Key32 priv;
  std::copy(key.begin(), key.end(), priv.begin());
  // The private key now lives in priv, so this copy is overwritten; priv gets the same treatment
  // once the key pair has been built from it.
  pv::wipe(key);
  PreKey pk;
  // Only the KeyPair base of the PreKey is assigned here; KeyID is not part of it and is set
  // separately below.
  static_cast<KeyPair&>(pk) = NewKeyPairFromPrivateKey(priv);
  pv::wipe(priv.data(), priv.size());
  pk.KeyID = static_cast<uint32_t>(id);
  return pk;
}

}  // namespace

// ---- identities ------------------------------------------------------------------------------

pv::Status SQLStore::PutIdentity(Ctx ctx, const std::string& address, const Key32& key) {
  // The upsert keeps one identity per address: a new key replaces the old one without comparing
  // them, so a caller that cares about a change has to call IsTrustedIdentity first.
  auto r = db().exec(ctx,
                     "INSERT INTO tandri_identity_keys (our_jid, their_id, identity) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
                     {JID_, address, pv::ByteView(key)});
  if (!r) return pv::fail(r.error());
  return {};
}

// Removes the rows of all devices of one user. With phone "123" it matches "123:0" and "123:7",
// but not "1234:0" (which sorts below "123:") nor "123_1:0" (which sorts above "123;").
pv::Status SQLStore::deletePrefix(Ctx ctx, const char* table, const std::string& phone) {
  // A table name cannot be a bound parameter, so it is formatted into the statement; callers must
  // pass a fixed literal, as both do here. The user text stays bound as ?2.
  auto r = db().exec(ctx, pv::format("DELETE FROM %s WHERE our_jid=?1 AND" PREFIX_OF("their_id"), table), {JID_, phone});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Status SQLStore::DeleteAllIdentities(Ctx ctx, const std::string& phone) {
  return deletePrefix(ctx, "tandri_identity_keys", phone);
}

pv::Status SQLStore::DeleteIdentity(Ctx ctx, const std::string& address) {
  auto r = db().exec(ctx, "DELETE FROM tandri_identity_keys WHERE our_jid=?1 AND their_id=?2", {JID_, address});
  if (!r) return pv::fail(r.error());
  return {};
}

// Compares the offered key with the stored one and changes nothing; recording a key is left to
// PutIdentity.
pv::Result<bool> SQLStore::IsTrustedIdentity(Ctx ctx, const std::string& address, const Key32& key) {
  auto row = db().queryRow(ctx, "SELECT identity FROM tandri_identity_keys WHERE our_jid=?1 AND their_id=?2", {JID_, address});
  if (!row) return pv::fail(row.error());
  // An address with no stored identity is accepted, so the first key seen for a contact passes and
  // only a later, different key gives false.
  if (!*row) return true;
  pv::Bytes stored;
  if (auto st = (*row)->scan(stored); !st) return pv::fail(st.error());
  if (stored.size() != 32) return pv::fail(ErrInvalidLength);
  return std::equal(stored.begin(), stored.end(), key.begin());
}

// ---- sessions --------------------------------------------------------------------------------

pv::Result<pv::Bytes> SQLStore::GetSession(Ctx ctx, const std::string& address) {
  // A missing row is not an error: the result is then empty bytes. HasSession tells an absent row
  // from a stored empty session.
  auto row = db().queryRow(ctx, "SELECT session FROM tandri_sessions WHERE our_jid=?1 AND their_id=?2", {JID_, address});
  if (!row) return pv::fail(row.error());
  pv::Bytes out;
  if (*row) {
    if (auto st = (*row)->scan(out); !st) return pv::fail(st.error());
  }
  return out;
}

pv::Result<bool> SQLStore::HasSession(Ctx ctx, const std::string& address) {
  auto row = db().queryRow(ctx, "SELECT 1 FROM tandri_sessions WHERE our_jid=?1 AND their_id=?2", {JID_, address});
  if (!row) return pv::fail(row.error());
  // Only the presence of a row counts; the selected constant is never scanned.
  return row->has_value();
}

pv::Status SQLStore::PutSession(Ctx ctx, const std::string& address, pv::ByteView session) {
  auto r = db().exec(ctx,
                     "INSERT INTO tandri_sessions (our_jid, their_id, session) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                     {JID_, address, session});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Status SQLStore::DeleteSession(Ctx ctx, const std::string& address) {
  auto r = db().exec(ctx, "DELETE FROM tandri_sessions WHERE our_jid=?1 AND their_id=?2", {JID_, address});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Status SQLStore::DeleteAllSessions(Ctx ctx, const std::string& phone) { return deletePrefix(ctx, "tandri_sessions", phone); }

pv::Result<std::map<std::string, pv::Bytes>> SQLStore::GetManySessions(Ctx ctx, const std::vector<std::string>& addresses) {
  std::map<std::string, pv::Bytes> out;
  if (addresses.empty()) return out;
  // Each requested address gets an entry up front, so one without a row comes back as empty bytes
  // rather than being absent. Duplicates in the list collapse into one entry.
  for (const auto& a : addresses) out.emplace(a, pv::Bytes{});
  // A list longer than one statement can take is read in slices, all within one transaction so the
  // answer is one snapshot.
  const size_t per = sql::kMaxParams - 1;
  // One parameter of each statement is taken by the device JID as ?1, which is why a slice holds
  // one address fewer than the limit and the address placeholders start at ?2.
  const auto read = [&](Ctx c) -> pv::Status {
    return sql::forBatches(addresses.size(), per, [&](size_t b, size_t e) -> pv::Status {
      std::vector<sqldb::Arg> args{JID_};
      for (size_t i = b; i < e; i++) args.emplace_back(addresses[i]);
      auto rows = db().query(c, "SELECT their_id, session FROM tandri_sessions WHERE our_jid=?1 AND their_id IN (" +
                                    sql::placeholders(2, e - b) + ")",
                             args);
      if (!rows) return pv::fail(rows.error());
      for (const auto& r : *rows) {
        std::string addr;
        pv::Bytes session;
        if (auto st = r.scan(addr, session); !st) return st;
        out[addr] = std::move(session);
      }
      return {};
    });
  };
  // A list that fits in one slice is a single statement and needs no transaction of its own. On
  // failure the slices already read are discarded with the map.
  auto st = addresses.size() > per ? db().doTxn(ctx, read) : read(ctx);
  if (!st) return pv::fail(st.error());
  return out;
}

pv::Status SQLStore::PutManySessions(Ctx ctx, const std::map<std::string, pv::Bytes>& sessions) {
  // Either all sessions are stored or none. PutSession must be given tx, not ctx, for its
  // statement to belong to this transaction.
  return db().doTxn(ctx, [&](Ctx tx) -> pv::Status {
    for (const auto& [addr, bytes] : sessions) {
      if (auto st = PutSession(tx, addr, bytes); !st) return st;
    }
    return {};
  });
}

// Moves the sessions, identities and sender keys of all devices of pn to lid. Each table is copied
// first and then cleared of the old addresses, and an error at any step undoes the whole move.
pv::Status SQLStore::MigratePNToLID(Ctx ctx, const JID& pn, const JID& lid) {
  const std::string pnSignal = pn.SignalAddressUser();
  {
    // The lock covers only this check and is released before doTxn, because migratedMu_ comes
    // after the write lock. Two callers may both get past it; the one that runs second then finds
    // no rows left to move.
    std::lock_guard lock(migratedMu_);
    if (migratedPNSessionsCache_.count(pnSignal)) return {};
  }
  const std::string lidSignal = lid.SignalAddressUser();
  int64_t sessions = 0, identities = 0, senderKeys = 0;
  // The address keeps its ":device" tail; only the user part in front is replaced.
  auto st = db().doTxn(ctx, [&](Ctx tx) -> pv::Status {
    const std::vector<sqldb::Arg> args = {JID_, pnSignal, lidSignal};
    // substr counts from 1, so starting at length(?2) + 1 keeps the tail from the colon on: with
    // ?2 "123" and ?3 "987_1", "123:4" becomes "987_1:4". A session already stored at the new
    // address is overwritten by the moved one.
    auto r = db().exec(tx,
                       "INSERT INTO tandri_sessions (our_jid, their_id, session) "
                       "SELECT our_jid, ?3 || substr(their_id, length(?2) + 1), session FROM tandri_sessions "
                       "WHERE our_jid=?1 AND" PREFIX_OF("their_id")
                       "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                       args);
    if (!r) return pv::fail(pv::errorf("failed to migrate sessions: %w", r.error()));
    // The count has to be taken now, since r is reused for the delete that follows.
    sessions = r->rowsAffected;
    r = db().exec(tx, "DELETE FROM tandri_sessions WHERE our_jid=?1 AND" PREFIX_OF("their_id"), {JID_, pnSignal});
    if (!r) return pv::fail(pv::errorf("failed to delete extra sessions: %w", r.error()));
    // Same rewrite as for sessions: on a conflict the identity from the phone-number address wins.
    r = db().exec(tx,
                  "INSERT INTO tandri_identity_keys (our_jid, their_id, identity) "
                  "SELECT our_jid, ?3 || substr(their_id, length(?2) + 1), identity FROM tandri_identity_keys "
                  "WHERE our_jid=?1 AND" PREFIX_OF("their_id")
                  "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
                  args);
    if (!r) return pv::fail(pv::errorf("failed to migrate identity keys: %w", r.error()));
    identities = r->rowsAffected;
    r = db().exec(tx, "DELETE FROM tandri_identity_keys WHERE our_jid=?1 AND" PREFIX_OF("their_id"), {JID_, pnSignal});
    if (!r) return pv::fail(pv::errorf("failed to delete extra identity keys: %w", r.error()));
    // Here the address is in sender_id and chat_id is carried over unchanged, so the sender's key
    // in each chat moves separately.
    r = db().exec(tx,
                  "INSERT INTO tandri_sender_keys (our_jid, chat_id, sender_id, sender_key) "
                  "SELECT our_jid, chat_id, ?3 || substr(sender_id, length(?2) + 1), sender_key FROM tandri_sender_keys "
                  "WHERE our_jid=?1 AND" PREFIX_OF("sender_id")
                  "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
                  args);
    if (!r) return pv::fail(pv::errorf("failed to migrate sender keys: %w", r.error()));
    senderKeys = r->rowsAffected;
    r = db().exec(tx, "DELETE FROM tandri_sender_keys WHERE our_jid=?1 AND" PREFIX_OF("sender_id"), {JID_, pnSignal});
    if (!r) return pv::fail(pv::errorf("failed to delete extra sender keys: %w", r.error()));
    // Remembered only once the move is committed: after a rollback the next call moves again.
    db().afterCommit(tx, [this, pnSignal] {
      std::lock_guard lock(migratedMu_);
      migratedPNSessionsCache_.insert(pnSignal);
    });
    return {};
  });
  if (!st) return st;
  // The counts come from the three inserts, not the deletes. When the call joined an outer
  // transaction, this is logged before that transaction commits.
  if (sessions > 0 || identities > 0 || senderKeys > 0) {
    env_.log->Infof("Migrated %d sessions, %d identity keys and %d sender keys from %s to %s", sessions, identities,
                    senderKeys, pnSignal, lidSignal);
  } else {
    env_.log->Debugf("No sessions or sender keys found to migrate from %s to %s", pnSignal, lidSignal);
  }
  return {};
}

// ---- pre-keys --------------------------------------------------------------------------------

pv::Result<uint32_t> SQLStore::nextPreKeyID(Ctx ctx) {
  // MAX without grouping yields one row even when the device has no pre-keys, with NULL in it;
  // hence the optional, which turns that case into ID 1. With IDs 1, 2 and 5 stored the result is
  // 6: gaps are not filled.
  auto row = db().queryRow(ctx, "SELECT MAX(key_id) FROM tandri_pre_keys WHERE jid=?1", {JID_});
  std::optional<int64_t> last;
  if (row && *row) {
    if (auto st = (*row)->scan(last); !st) return pv::fail(pv::errorf("failed to query next prekey ID: %w", st.error()));
  }
  if (!row) return pv::fail(pv::errorf("failed to query next prekey ID: %w", row.error()));
  return static_cast<uint32_t>(last.value_or(0) + 1);
}

// Creates and stores one key under the given ID. The caller picks the ID and must hold preKeyLock_
// inside a transaction, so that no other generator takes the same number between nextPreKeyID and
// this insert.
pv::Result<PreKey> SQLStore::genPreKey(Ctx ctx, uint32_t id, bool uploaded) {
  PreKey pk = NewPreKey(id);
  auto r = db().exec(ctx, "INSERT INTO tandri_pre_keys (jid, key_id, key, uploaded) VALUES (?1, ?2, ?3, ?4)",
                     {JID_, id, pv::ByteView(pk.Priv), uploaded});
  if (!r) return pv::fail(r.error());
  return pk;
}

pv::Result<PreKey> SQLStore::GenOnePreKey(Ctx ctx) {
  PreKey out;
  auto st = db().doTxn(ctx, [&](Ctx tx) -> pv::Status {
    // Taken only after the transaction has begun, as the lock order demands. The other way round,
    // a thread holding this lock could wait for the write lock while that lock's holder waits for
    // this one.
    std::lock_guard lock(preKeyLock_);
    auto id = nextPreKeyID(tx);
    if (!id) return pv::fail(id.error());
    // Stored as uploaded from the start, so GetOrGenPreKeys will not hand out the same key again
    // in a batch.
    auto pk = genPreKey(tx, *id, true);
    if (!pk) return pv::fail(pk.error());
    out = std::move(*pk);
    return {};
  });
  if (!st) return pv::fail(st.error());
  return out;
}

pv::Result<std::vector<PreKey>> SQLStore::GetOrGenPreKeys(Ctx ctx, uint32_t count) {
  std::vector<PreKey> out;
  if (count == 0) return out;
  // One transaction: the new keys all go in or none does, and the numbering cannot interleave
  // with another generator's.
  auto st = db().doTxn(ctx, [&](Ctx tx) -> pv::Status {
    std::lock_guard lock(preKeyLock_);
    // Keys left over from an earlier call are offered first. Reading them does not mark them, so
    // until MarkPreKeysAsUploaded runs a repeated call returns the same keys.
    auto rows = db().query(tx, "SELECT key_id, key FROM tandri_pre_keys WHERE jid=?1 AND uploaded=false ORDER BY key_id LIMIT ?2",
                           {JID_, count});
    if (!rows) return pv::fail(pv::errorf("failed to query existing prekeys: %w", rows.error()));
    for (const auto& r : *rows) {
      auto pk = scanPreKey(r);
      if (!pk) return pv::fail(pv::errorf("failed to query existing prekeys: %w", pk.error()));
      out.push_back(std::move(*pk));
    }
    if (out.size() >= count) return {};
    auto next = nextPreKeyID(tx);
    if (!next) return pv::fail(next.error());
    // Fills up to count with IDs above the highest stored one, which keeps the result in ascending
    // order. With 8 and 9 not uploaded, 10 already uploaded and count 4, the new keys are 11 and
    // 12.
    for (uint32_t id = *next; out.size() < count; id++) {
      auto pk = genPreKey(tx, id, false);
      if (!pk) return pv::fail(pv::errorf("failed to generate prekey: %w", pk.error()));
      out.push_back(std::move(*pk));
    }
    return {};
  });
  if (!st) return pv::fail(st.error());
  return out;
}

pv::Result<std::optional<PreKey>> SQLStore::GetPreKey(Ctx ctx, uint32_t id) {
  auto row = db().queryRow(ctx, "SELECT key_id, key FROM tandri_pre_keys WHERE jid=?1 AND key_id=?2", {JID_, id});
  if (!row) return pv::fail(row.error());
  // An unknown ID gives an empty optional, distinct from a failed query or a stored key of the
  // wrong length, which are errors.
  if (!*row) return std::optional<PreKey>{};
  auto pk = scanPreKey(**row);
  if (!pk) return pv::fail(pk.error());
  return std::optional<PreKey>(std::move(*pk));
}

pv::Status SQLStore::RemovePreKey(Ctx ctx, uint32_t id) {
  // Deleting an ID that is not stored changes nothing and still succeeds.
  auto r = db().exec(ctx, "DELETE FROM tandri_pre_keys WHERE jid=?1 AND key_id=?2", {JID_, id});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Status SQLStore::MarkPreKeysAsUploaded(Ctx ctx, uint32_t upToID) {
  // Marks the whole range up to and including upToID, not just one batch, so lower IDs still
  // waiting for upload are marked too.
  auto r = db().exec(ctx, "UPDATE tandri_pre_keys SET uploaded=true WHERE jid=?1 AND key_id<=?2", {JID_, upToID});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Result<int> SQLStore::UploadedPreKeyCount(Ctx ctx) {
  auto row = db().queryRow(ctx, "SELECT COUNT(*) FROM tandri_pre_keys WHERE jid=?1 AND uploaded=true", {JID_});
  if (!row) return pv::fail(row.error());
  int64_t n = 0;
  if (*row) {
    if (auto st = (*row)->scan(n); !st) return pv::fail(st.error());
  }
  return static_cast<int>(n);
}

// ---- sender keys -----------------------------------------------------------------------------

pv::Status SQLStore::PutSenderKey(Ctx ctx, const std::string& group, const std::string& user, pv::ByteView key) {
  // One key is kept per chat and sender; storing again replaces it.
  auto r = db().exec(ctx,
                     "INSERT INTO tandri_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES (?1, ?2, ?3, ?4) "
                     "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
                     {JID_, group, user, key});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Result<pv::Bytes> SQLStore::GetSenderKey(Ctx ctx, const std::string& group, const std::string& user) {
  auto row = db().queryRow(ctx, "SELECT sender_key FROM tandri_sender_keys WHERE our_jid=?1 AND chat_id=?2 AND sender_id=?3",
                           {JID_, group, user});
  if (!row) return pv::fail(row.error());
  // As in GetSession, empty bytes mean that no key is stored for this sender in the group.
  pv::Bytes out;
  if (*row) {
    if (auto st = (*row)->scan(out); !st) return pv::fail(st.error());
  }
  return out;
}

}  // namespace tandri::store
