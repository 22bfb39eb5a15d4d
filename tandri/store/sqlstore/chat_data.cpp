// SQLStore: chat settings, message secrets, privacy tokens and the NCT salt.
//
// Message secrets and privacy tokens are found under either identity of a contact: the alternate
// address (the LID of a phone number, the phone number of a LID) is looked up inside the query
// from tandri_lid_map, by the bare user part.
#include "common/format.hpp"
#include "tandri/store/sqlstore/sql_store.hpp"
#include "tandri/store/sqlstore/sql_util.hpp"

namespace tandri::store {
namespace {

// Tokens per insert: 1 shared parameter and 4 per token.
constexpr size_t kTokensPerInsert = (sql::kMaxParams - 1) / 4;

// The alternate address of a user-level JID text, as SQL over the user bound at ?param; NULL when
// the server has none. Only fixed text goes into the statement.
std::string alternateOf(const JID& k, int param) {
  // A scalar subquery without a row is NULL, and comparing with NULL is never true. For an
  // unmapped contact the alternate half of the caller's OR therefore matches nothing.
  if (k.Server == HiddenUserServer) {
    return pv::format("(SELECT pn || '@%s' FROM tandri_lid_map WHERE lid=?%d)", DefaultUserServer, param);
  }
  if (k.Server == DefaultUserServer) {
    return pv::format("(SELECT lid || '@%s' FROM tandri_lid_map WHERE pn=?%d)", HiddenUserServer, param);
  }
  // Other servers have no alternate, but the parameter is still named, so callers bind the same
  // argument list whichever form they get. The value is NULL whether or not the condition holds.
  return pv::format("(SELECT NULL WHERE ?%d IS NULL)", param);
}

}  // namespace

// ---- chat settings: one fixed statement per column ---------------------------------------------

pv::Status SQLStore::putChatSetting(Ctx ctx, const char* q, const JID& chat, sqldb::Arg value) {
  // Each statement passed in must take the device as ?1, the chat as ?2 and the value as ?3. The
  // chat's text is used as given, without ToNonAD, and the getters look it up the same way.
  auto r = db().exec(ctx, q, {JID_, chat.toString(), std::move(value)});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Status SQLStore::PutMutedUntil(Ctx ctx, const JID& chat, TimePoint mutedUntil) {
  // Two values are reserved in the column: -1 for muted forever and 0 for not muted. Anything else
  // is a time in Unix seconds. GetChatSettings undoes this mapping, so the two must change
  // together.
  int64_t v = mutedUntil == MutedForever() ? -1 : (mutedUntil == TimePoint{} ? 0 : sql::unixSeconds(mutedUntil));
  return putChatSetting(ctx,
                        "INSERT INTO tandri_chat_settings (our_jid, chat_jid, muted_until) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET muted_until=excluded.muted_until",
                        chat, v);
}

// Names only its own column, so an update leaves the chat's other settings alone and a first
// insert gives them the table's defaults.
pv::Status SQLStore::PutPinned(Ctx ctx, const JID& chat, bool pinned) {
  return putChatSetting(ctx,
                        "INSERT INTO tandri_chat_settings (our_jid, chat_jid, pinned) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET pinned=excluded.pinned",
                        chat, pinned);
}

pv::Status SQLStore::PutArchived(Ctx ctx, const JID& chat, bool archived) {
  return putChatSetting(ctx,
                        "INSERT INTO tandri_chat_settings (our_jid, chat_jid, archived) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET archived=excluded.archived",
                        chat, archived);
}

pv::Status SQLStore::PutWASARootSecretID(Ctx ctx, const JID& chat, const std::string& id) {
  return putChatSetting(ctx,
                        "INSERT INTO tandri_chat_settings (our_jid, chat_jid, wasa_root_secret_id) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET wasa_root_secret_id=excluded.wasa_root_secret_id",
                        chat, id);
}

// A chat without a row gives an empty string, the same as a stored empty id.
pv::Result<std::string> SQLStore::GetWASARootSecretID(Ctx ctx, const JID& chat) {
  auto row = db().queryRow(ctx, "SELECT wasa_root_secret_id FROM tandri_chat_settings WHERE our_jid=?1 AND chat_jid=?2",
                           {JID_, chat.toString()});
  if (!row) return pv::fail(row.error());
  std::string id;
  if (*row) {
    if (auto st = (*row)->scan(id); !st) return pv::fail(st.error());
  }
  return id;
}

pv::Result<LocalChatSettings> SQLStore::GetChatSettings(Ctx ctx, const JID& chat) {
  auto row = db().queryRow(ctx, "SELECT muted_until, pinned, archived FROM tandri_chat_settings WHERE our_jid=?1 AND chat_jid=?2",
                           {JID_, chat.toString()});
  if (!row) return pv::fail(row.error());
  LocalChatSettings s;
  // No row is not an error: the caller gets default settings, and Found is what tells them from
  // stored ones.
  if (!*row) return s;
  int64_t muted = 0;
  if (auto st = (*row)->scan(muted, s.Pinned, s.Archived); !st) return pv::fail(st.error());
  // Says that a row exists, not that each setting was chosen: a chat that was only pinned is found
  // too.
  s.Found = true;
  s.MutedUntil = muted == -1 ? MutedForever() : (muted == 0 ? TimePoint{} : sql::fromUnixSeconds(muted));
  return s;
}

// ---- message secrets -------------------------------------------------------------------------

pv::Status SQLStore::PutMessageSecret(Ctx ctx, const JID& chat, const JID& sender, const std::string& id, pv::ByteView secret) {
  // The first secret stored for a message stays; a later one for the same key is dropped and still
  // reported as success. Both JIDs are reduced with ToNonAD, as in GetMessageSecret, or the lookup
  // would miss the row.
  auto r = db().exec(ctx,
                     "INSERT INTO tandri_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) "
                     "VALUES (?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING",
                     {JID_, chat.ToNonAD().toString(), sender.ToNonAD().toString(), id, secret});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Status SQLStore::PutMessageSecrets(Ctx ctx, const std::vector<MessageSecretInsert>& secrets) {
  if (secrets.empty()) return {};
  return db().doTxn(ctx, [&](Ctx tx) -> pv::Status {
    for (const auto& s : secrets) {
      // An incomplete entry is skipped silently, so it does not cost the others their place in the
      // transaction. A database error, by contrast, undoes the whole list.
      if (s.Chat.Server.empty() || s.Sender.Server.empty() || s.ID.empty() || s.Secret.empty()) continue;
      // Passing `tx` rather than `ctx` is what makes each insert part of this transaction.
      if (auto st = PutMessageSecret(tx, s.Chat, s.Sender, s.ID, s.Secret); !st) return st;
    }
    return {};
  });
}

pv::Result<MessageSecret> SQLStore::GetMessageSecret(Ctx ctx, const JID& chat, const JID& sender, const std::string& id) {
  const JID c = chat.ToNonAD(), s = sender.ToNonAD();
  // Chat and sender are matched independently, so a row stored with the chat under one identity
  // and the sender under the other is still found.
  const std::string q = "SELECT key, sender_jid FROM tandri_message_secrets WHERE our_jid=?1 AND message_id=?2 "
                        "AND (chat_jid=?3 OR chat_jid=" + alternateOf(c, 5) + ") "
                        "AND (sender_jid=?4 OR sender_jid=" + alternateOf(s, 6) + ")";
  // ?3 and ?4 are full addresses compared with the stored text; ?5 and ?6 are bare users, because
  // that is what tandri_lid_map is searched by.
  auto row = db().queryRow(ctx, q, {JID_, id, c.toString(), s.toString(), c.User, s.User});
  if (!row) return pv::fail(row.error());
  MessageSecret out;
  if (!*row) return out;
  std::string senderText;
  if (auto st = (*row)->scan(out.secret, senderText); !st) return pv::fail(st.error());
  auto real = ParseJID(senderText);
  if (!real) return pv::fail(real.error());
  // The sender as stored, which may be the alternate of the one asked for. A caller that needs the
  // identity the secret was saved under must use this one.
  out.sender = *real;
  return out;
}

// ---- privacy tokens --------------------------------------------------------------------------

pv::Status SQLStore::PutPrivacyTokens(Ctx ctx, const std::vector<PrivacyToken>& tokens) {
  if (tokens.empty()) return {};
  // The caller's whole list, in statements within the parameter limit, all in one transaction.
  const auto put = [&](Ctx tx) -> pv::Status {
    return sql::forBatches(tokens.size(), kTokensPerInsert, [&](size_t b, size_t e) -> pv::Status {
      std::string q = "INSERT INTO tandri_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) VALUES ";
      std::vector<sqldb::Arg> args{JID_};
      for (size_t i = b; i < e; i++) {
        // Restarts with each statement, as args does. Token 0 takes ?2 to ?5 and token 1 takes ?6
        // to ?9, while ?1 is the device shared by all rows.
        const size_t n = i - b;
        q += pv::format("%s(?1, ?%d, ?%d, ?%d, ?%d)", n ? "," : "", 4 * n + 2, 4 * n + 3, 4 * n + 4, 4 * n + 5);
        const auto& t = tokens[i];
        args.emplace_back(t.User.ToNonAD().toString());
        args.emplace_back(t.Token);
        args.emplace_back(sql::unixSeconds(t.Timestamp));
        // Left empty when the token has no sender time, so that NULL is bound and the COALESCE
        // below keeps the time already stored.
        std::optional<int64_t> senderTS;
        if (t.SenderTimestamp != TimePoint{}) senderTS = sql::unixSeconds(t.SenderTimestamp);
        args.emplace_back(senderTS);
      }
      // An older token never replaces a newer one, but an equal timestamp does replace. With 100
      // stored and a sender time of 90, a token stamped 100 without a sender time changes the
      // token and keeps the 90; one stamped 99 changes nothing.
      q += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=EXCLUDED.token, timestamp=EXCLUDED.timestamp, "
           "sender_timestamp=COALESCE(EXCLUDED.sender_timestamp, tandri_privacy_tokens.sender_timestamp) "
           "WHERE EXCLUDED.timestamp >= tandri_privacy_tokens.timestamp";
      auto r = db().exec(tx, q, args);
      if (!r) return pv::fail(r.error());
      return {};
    });
  };
  // A list that fits one statement needs no transaction of its own.
  return tokens.size() > kTokensPerInsert ? db().doTxn(ctx, put) : put(ctx);
}

pv::Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(Ctx ctx, const JID& user) {
  const JID k = user.ToNonAD();
  // Without a mapping, COALESCE falls back to ?2 and the second test merely repeats the first.
  // When both identities have a row, the one with the later timestamp is returned.
  const std::string q = "SELECT token, timestamp, sender_timestamp FROM tandri_privacy_tokens WHERE our_jid=?1 "
                        "AND (their_jid=?2 OR their_jid=COALESCE(" + alternateOf(k, 3) + ", ?2)) "
                        "ORDER BY timestamp DESC LIMIT 1";
  auto row = db().queryRow(ctx, q, {JID_, k.toString(), k.User});
  if (!row) return pv::fail(row.error());
  if (!*row) return std::optional<PrivacyToken>{};
  PrivacyToken t;
  int64_t ts = 0;
  std::optional<int64_t> sender;
  if (auto st = (*row)->scan(t.Token, ts, sender); !st) return pv::fail(st.error());
  // The identity asked for, in its ToNonAD form, even when the row was stored under the alternate;
  // GetMessageSecret returns the stored one instead.
  t.User = k;
  t.Timestamp = sql::fromUnixSeconds(ts);
  // NULL becomes the zero time point, the same value PutPrivacyTokens turns into NULL.
  t.SenderTimestamp = sender ? sql::fromUnixSeconds(*sender) : TimePoint{};
  return std::optional<PrivacyToken>(std::move(t));
}

// The cutoff itself is kept: with a cutoff of 500, a token stamped 499 goes and one stamped 500
// stays. Returns how many rows were removed.
pv::Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(Ctx ctx, TimePoint cutoff) {
  auto r = db().exec(ctx, "DELETE FROM tandri_privacy_tokens WHERE our_jid=?1 AND timestamp<?2", {JID_, sql::unixSeconds(cutoff)});
  if (!r) return pv::fail(r.error());
  return r->rowsAffected;
}

// ---- NCT salt --------------------------------------------------------------------------------

pv::Status SQLStore::PutNCTSalt(Ctx ctx, pv::ByteView salt) {
  // The conflict target is the device alone, so a new salt replaces the old one instead of adding
  // a row.
  auto r = db().exec(ctx, "INSERT INTO tandri_nct_salt (our_jid, salt) VALUES (?1, ?2) ON CONFLICT (our_jid) DO UPDATE SET salt=excluded.salt",
                     {JID_, salt});
  if (!r) return pv::fail(r.error());
  return {};
}

// Empty bytes mean that no salt is stored, as after DeleteNCTSalt.
pv::Result<pv::Bytes> SQLStore::GetNCTSalt(Ctx ctx) {
  auto row = db().queryRow(ctx, "SELECT salt FROM tandri_nct_salt WHERE our_jid=?1", {JID_});
  if (!row) return pv::fail(row.error());
  pv::Bytes out;
  if (*row) {
    if (auto st = (*row)->scan(out); !st) return pv::fail(st.error());
  }
  return out;
}

// Succeeds also when the device has no salt.
pv::Status SQLStore::DeleteNCTSalt(Ctx ctx) {
  auto r = db().exec(ctx, "DELETE FROM tandri_nct_salt WHERE our_jid=?1", {JID_});
  if (!r) return pv::fail(r.error());
  return {};
}

}  // namespace tandri::store
