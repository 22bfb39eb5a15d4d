// SQLStore: the decrypted-event buffer (plaintexts kept under the hash of their ciphertext until
// the handlers succeeded, then the hash alone, for 14 days) and the outgoing-event buffer (sent
// messages kept 7 days to answer retry receipts). Insertion times are Unix milliseconds from the
// store's clock; server times Unix seconds.
#include "tandri/store/signal_context.hpp"
#include "tandri/store/sqlstore/sql_store.hpp"
#include "tandri/store/sqlstore/sql_util.hpp"

namespace tandri::store {
namespace {

constexpr auto kBufferedEventRetention = std::chrono::seconds(1209600);   // 14 days
constexpr auto kOutgoingEventRetention = std::chrono::seconds(604800);    // 7 days

}  // namespace

pv::Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(Ctx ctx, pv::ByteView hash) {
  auto row = db().queryRow(ctx,
                           "SELECT plaintext, server_timestamp, insert_timestamp FROM tandri_event_buffer "
                           "WHERE our_jid=?1 AND ciphertext_hash=?2",
                           {JID_, hash});
  if (!row) return pv::fail(row.error());
  if (!*row) return std::optional<BufferedEvent>{};
  BufferedEvent e;
  int64_t server = 0, inserted = 0;
  if (auto st = (*row)->scan(e.Plaintext, server, inserted); !st) return pv::fail(st.error());
  e.ServerTime = sql::fromUnixSeconds(server);
  e.InsertTime = sql::fromUnixMillis(inserted);
  return std::optional<BufferedEvent>(std::move(e));
}

pv::Status SQLStore::PutBufferedEvent(Ctx ctx, pv::ByteView hash, pv::ByteView plaintext, TimePoint serverTime) {
  auto r = db().exec(ctx,
                     "INSERT INTO tandri_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, insert_timestamp) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     {JID_, hash, plaintext, sql::unixSeconds(serverTime), sql::unixMillis(env_.clock->now())});
  if (!r) return pv::fail(r.error());
  return {};
}

// The decryption path enters the Signal library inside this transaction, and the library holds
// its lock while its store callbacks write; so the library's lock is taken first, then the
// database's write lock (BEGIN IMMEDIATE) — the one order used everywhere.
pv::Status SQLStore::DoDecryptionTxn(Ctx ctx, const TxnFn& fn) {
  auto lock = lockSignalLibrary();
  return db().doTxn(ctx, fn);
}

pv::Status SQLStore::ClearBufferedEventPlaintext(Ctx ctx, pv::ByteView hash) {
  auto r = db().exec(ctx, "UPDATE tandri_event_buffer SET plaintext=NULL WHERE our_jid=?1 AND ciphertext_hash=?2", {JID_, hash});
  if (!r) return pv::fail(r.error());
  return {};
}

// Prunes the old rows of every device of the database, not only this store's.
pv::Status SQLStore::DeleteOldBufferedHashes(Ctx ctx) {
  const int64_t cutoff = sql::unixMillis(env_.clock->now() - kBufferedEventRetention);
  auto r = db().exec(ctx, "DELETE FROM tandri_event_buffer WHERE insert_timestamp<?1", {cutoff});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Status SQLStore::AddOutgoingEvent(Ctx ctx, const JID& chat, const std::string& id, const std::string& format,
                                      pv::ByteView plaintext) {
  auto r = db().exec(ctx,
                     "INSERT INTO tandri_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, timestamp) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                     "ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE SET format=excluded.format, "
                     "plaintext=excluded.plaintext, timestamp=excluded.timestamp",
                     {JID_, chat.toString(), id, format, plaintext, sql::unixMillis(env_.clock->now())});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Result<OutgoingEvent> SQLStore::GetOutgoingEvent(Ctx ctx, const JID& chat, const JID& altChat, const std::string& id) {
  auto row = db().queryRow(ctx,
                           "SELECT format, plaintext FROM tandri_retry_buffer WHERE our_jid=?1 AND message_id=?2 "
                           "AND (chat_jid=?3 OR chat_jid=?4)",
                           {JID_, id, chat.toString(), altChat.sqlValue()});
  if (!row) return pv::fail(row.error());
  if (!*row) return pv::fail(ErrNoRows);
  OutgoingEvent e;
  if (auto st = (*row)->scan(e.format, e.plaintext); !st) return pv::fail(st.error());
  return e;
}

pv::Status SQLStore::DeleteOldOutgoingEvents(Ctx ctx) {
  const int64_t cutoff = sql::unixMillis(env_.clock->now() - kOutgoingEventRetention);
  auto r = db().exec(ctx, "DELETE FROM tandri_retry_buffer WHERE our_jid=?1 AND timestamp<?2", {JID_, cutoff});
  if (!r) return pv::fail(r.error());
  return {};
}

}  // namespace tandri::store
