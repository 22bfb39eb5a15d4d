/*
 * Decides when trusted-contact tokens are current, and fetches, issues and prunes them. Time is
 * cut into buckets of fixed width: a token lives until its bucket falls out of the window, and a
 * new one is due once the bucket has changed since the last issue. ensureTCToken starts a prune,
 * maps the JID to its storage form, reads the store and seeds the in-memory map of issue times.
 * issuePrivacyTokenAndSave updates that map, then the store, after the server has accepted the
 * token. The map is guarded by tcTokenSenderTSLock, and an atomic flag keeps database prunes from
 * overlapping.
 */
#include "tandri/tctoken.hpp"

#include "common/format.hpp"
#include "tandri/util/task.hpp"

namespace tandri {

namespace {

int64_t unixSeconds(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }
// Rounds down for times before the epoch too, where plain division would round towards zero. With
// a width of 10, second -1 gives (-1 - 10 + 1) / 10 = -1, not 0.
int64_t bucketOf(TimePoint t) {
  int64_t s = unixSeconds(t);
  return (s >= 0 ? s : s - tcTokenBucketSeconds + 1) / tcTokenBucketSeconds;
}

// Drops entries older than the cut-off, at most once per bucket width. Caller holds the lock.
void unlockedCleanupTCTokenSenderTSMap(SendState& st, TimePoint now) {
  if (now - st.lastTCTokenSenderTSCleanup < std::chrono::seconds(tcTokenBucketSeconds)) return;
  st.lastTCTokenSenderTSCleanup = now;
  TimePoint cutoff = currentTCTokenCutoffTimestamp(now);
  for (auto it = st.tcTokenSenderTS.begin(); it != st.tcTokenSenderTS.end();) {
    it = it->second < cutoff ? st.tcTokenSenderTS.erase(it) : std::next(it);
  }
}

}  // namespace

// Returns the start of the oldest bucket still in the window. With a width of 10 and 4 buckets, 57
// lies in bucket 5, so the cut-off is (5 - 3) * 10 = 20, and it stays there until 60.
TimePoint currentTCTokenCutoffTimestamp(TimePoint now) {
  int64_t start = (bucketOf(now) - (tcTokenNumBuckets - 1)) * tcTokenBucketSeconds;
  return TimePoint(std::chrono::seconds(start));
}

bool isTCTokenExpired(TimePoint ts, TimePoint now) {
  return ts == TimePoint{} || ts < currentTCTokenCutoffTimestamp(now);
}

// Compares buckets, not elapsed time: with a width of 10, an issue at 19 is due again at 20, but
// one at 10 is not due at 19. A default TimePoint means never issued.
bool shouldSendNewTCToken(TimePoint lastIssue, TimePoint now) {
  return lastIssue == TimePoint{} || bucketOf(lastIssue) < bucketOf(now);
}

bool shouldSendTCTokenInChatAction(const JID& jid) {
  if (jid.Server != DefaultUserServer && jid.Server != HiddenUserServer) return false;
  if (jid.User == "0") return false;
  return !jid.ToNonAD().IsBot();
}

// Has no error result: a failed or empty lookup falls back to the JID it was given, without its
// device part.
JID resolveTCTokenStorageLID(Client& cli, const Context& ctx, const JID& jid) {
  JID user = jid.ToNonAD();
  if (user.Server != DefaultUserServer || !cli.Store || !cli.Store->LIDs) return user;
  auto lid = cli.Store->LIDs->GetLIDForPN(ctx, user);
  if (!lid) {
    cli.Log->Debugf("Failed to resolve LID for tctoken JID %s: %v", user, lid.error());
    return user;
  }
  return lid->isEmpty() ? user : lid->ToNonAD();
}

TimePoint getTCTokenSenderTS(Client& cli, const JID& jid) {
  SendState& st = cli.sendState;
  std::lock_guard l(st.tcTokenSenderTSLock);
  auto it = st.tcTokenSenderTS.find(jid.ToNonAD());
  return it == st.tcTokenSenderTS.end() ? TimePoint{} : it->second;
}

void setTCTokenSenderTS(Client& cli, const JID& jid, TimePoint ts) {
  SendState& st = cli.sendState;
  std::lock_guard l(st.tcTokenSenderTSLock);
  st.tcTokenSenderTS[jid.ToNonAD()] = ts;
  unlockedCleanupTCTokenSenderTSMap(st, cli.clock().now());
}

// An existing entry wins over ts, and the check and insert share one lock, so a stored time cannot
// overwrite a newer one set by an issue.
bool validateAndSetTCTokenSenderTS(Client& cli, const JID& jid, TimePoint ts) {
  SendState& st = cli.sendState;
  TimePoint now = cli.clock().now();
  std::lock_guard l(st.tcTokenSenderTSLock);
  JID user = jid.ToNonAD();
  if (st.tcTokenSenderTS.count(user)) return true;
  if (isTCTokenExpired(ts, now)) return false;
  st.tcTokenSenderTS[user] = ts;
  unlockedCleanupTCTokenSenderTSMap(st, now);
  return true;
}

// Empty bytes are a success and mean that there is no usable token; errors are kept for a missing
// login or a failed read.
pv::Result<pv::Bytes> ensureTCToken(Client& cli, const Context& ctx, const JID& jid) {
  if (!cli.Store || !cli.Store->ID) return pv::fail(ErrNotLoggedIn);
  deleteExpiredPrivacyTokens(cli);
  JID storage = resolveTCTokenStorageLID(cli, ctx, jid);
  if (!cli.Store->PrivacyTokens) return pv::Bytes{};
  auto rec = cli.Store->PrivacyTokens->GetPrivacyToken(ctx, storage);
  if (!rec) return pv::fail(pv::errorf("failed to get privacy token: %w", rec.error()));
  if (!*rec) return pv::Bytes{};
  (void)validateAndSetTCTokenSenderTS(cli, storage, (*rec)->SenderTimestamp);
  // Expiry is checked again here because pruning runs at intervals and may not have removed the
  // row yet.
  if (!(*rec)->Token.empty() && !isTCTokenExpired((*rec)->Timestamp, cli.clock().now())) return (*rec)->Token;
  return pv::Bytes{};
}

void deleteExpiredPrivacyTokens(Client& cli) {
  SendState& st = cli.sendState;
  bool expected = false;
  // Whoever sets the flag also owns lastTCTokenDBPrune. It is cleared on the early return or at
  // the end of the task, and other callers leave at once instead of waiting.
  if (!st.tcTokenDBPruneLock.compare_exchange_strong(expected, true)) return;
  TimePoint now = cli.clock().now();
  if (st.lastTCTokenDBPrune != TimePoint{} && now - st.lastTCTokenDBPrune < cli.settings().tcTokenDBPruneInterval) {
    st.tcTokenDBPruneLock.store(false);
    return;
  }
  // Set before the delete runs, so a failed prune also waits a full interval.
  st.lastTCTokenDBPrune = now;
  auto self = cli.shared_from_this();
  self->goJoined([self, now] {
    SendState& s = self->sendState;
    if (self->Store && self->Store->PrivacyTokens) {
      auto n = self->Store->PrivacyTokens->DeleteExpiredPrivacyTokens(self->BackgroundEventCtx,
                                                                       currentTCTokenCutoffTimestamp(now));
      if (!n && self->BackgroundEventCtx.done() && pv::is(n.error(), ErrCanceled)) {
        // Cut short by the client's own end (process exit): the next run prunes them.
        self->Log->Debugf("Stopped removing expired tctokens from DB: %v", n.error());
      } else if (!n) {
        self->Log->Warnf("Failed to remove expired tctokens from DB: %v", n.error());
      } else if (*n > 0) {
        self->Log->Debugf("Removed %d expired tctokens from DB", *n);
      }
    }
    s.tcTokenDBPruneLock.store(false);
  });
}

pv::Result<NodeRef> issuePrivacyToken(Client& cli, const Context& ctx, const JID& jid, TimePoint ts) {
  infoQuery q;
  q.Namespace = "privacy";
  q.Type = "set";
  q.To = ServerJID;
  q.Content = NodeList{Node{"tokens", std::nullopt,
                            NodeList{Node{"token",
                                          AttrMap{{"jid", jid.ToNonAD()},
                                                  {"t", std::to_string(unixSeconds(ts))},
                                                  {"type", "trusted_contact"}},
                                          std::monostate{}}}}};
  return cli.sendIQ(ctx, std::move(q));
}

// The store is searched under jid as passed, with no LID lookup here. If the request fails, no
// time is recorded, so a token still counts as due.
void issuePrivacyTokenAndSave(const std::shared_ptr<Client>& cli, const JID& jid, TimePoint ts) {
  cli->goJoined([cli, jid = jid.ToNonAD(), ts] {
    const Context& ctx = cli->BackgroundEventCtx;
    if (auto res = issuePrivacyToken(*cli, ctx, jid, ts); !res) {
      cli->Log->Errorf("Failed to issue privacy token for %s: %v", jid, res.error());
      return;
    }
    setTCTokenSenderTS(*cli, jid, ts);
    if (!cli->Store || !cli->Store->PrivacyTokens) return;
    auto rec = cli->Store->PrivacyTokens->GetPrivacyToken(ctx, jid);
    if (!rec) {
      cli->Log->Errorf("Failed to load tctoken while persisting sender timestamp for %s: %v", jid, rec.error());
      return;
    }
    // Without a stored token no row is created, and the issue time stays in memory alone.
    if (!*rec || (*rec)->Token.empty()) return;
    store::PrivacyToken updated = **rec;
    updated.SenderTimestamp = ts;
    if (auto st = cli->Store->PrivacyTokens->PutPrivacyTokens(ctx, {updated}); !st) {
      cli->Log->Errorf("Failed to persist privacy token sender timestamp for %s: %v", jid, st.error());
    }
  });
}

}  // namespace tandri
