// Trusted-contact privacy tokens: which stored token of a contact may be attached to what the
// client sends them, when the client issues its own token to a contact, and the prune of expired
// stored tokens.
//
// Time is cut into 7-day buckets aligned to the Unix epoch (bucket = seconds / 604800). A token
// is valid in the bucket of its time stamp and the 3 after it: the cut-off is the start of the
// bucket 3 before the current one, and a token stamped exactly at the cut-off is still valid. A
// new token is due for a contact when the last issue lies in an earlier bucket than now.
//
// Storage address of a contact: its LID when the LID store knows one, else the address itself,
// always without agent and device. Issue times live in SendState::tcTokenSenderTS (swept at most
// weekly) and, once a contact's token is stored, in its SenderTimestamp, so they survive restarts.
#pragma once

#include "tandri/client.hpp"

namespace tandri {

inline constexpr int64_t tcTokenBucketSeconds = 604800;
inline constexpr int64_t tcTokenNumBuckets = 4;

TimePoint currentTCTokenCutoffTimestamp(TimePoint now);
bool isTCTokenExpired(TimePoint ts, TimePoint now);
bool shouldSendNewTCToken(TimePoint lastIssue, TimePoint now);
// Phone-number and LID users other than "0", bots excluded.
bool shouldSendTCTokenInChatAction(const JID& jid);

JID resolveTCTokenStorageLID(Client& cli, const Context& ctx, const JID& jid);
TimePoint getTCTokenSenderTS(Client& cli, const JID& jid);
void setTCTokenSenderTS(Client& cli, const JID& jid, TimePoint ts);
// Adopts a stored issue time unless one is remembered already (then true, unchanged); false
// for a zero or expired time.
bool validateAndSetTCTokenSenderTS(Client& cli, const JID& jid, TimePoint ts);

// The contact's usable stored token (empty when none); ErrNotLoggedIn without an own address.
pv::Result<pv::Bytes> ensureTCToken(Client& cli, const Context& ctx, const JID& jid);
// Starts a prune in the background when none runs and 24 hours have passed since the last.
void deleteExpiredPrivacyTokens(Client& cli);
// The issuing query; then the issue time is remembered and written into the stored record.
pv::Result<NodeRef> issuePrivacyToken(Client& cli, const Context& ctx, const JID& jid, TimePoint ts);
// Runs in a task of its own on the client's background context.
void issuePrivacyTokenAndSave(const std::shared_ptr<Client>& cli, const JID& jid, TimePoint ts);

// The client's construction wires the tokens in: the "privacy_token" notification handler, the
// re-issue after a contact's identity change, and the prune at login (tctoken_notif.cpp).
void installPrivacyTokens(Client& cli);

}  // namespace tandri
