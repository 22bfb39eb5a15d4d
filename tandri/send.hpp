// SendMessage: the one road of an end-to-end message out of the client.
//
// Order of a send: the checks (in the order of the error table below), the id, the bot parts,
// the participants and LID replacement (before the send lock), then under
// SendState::messageSendLock: the retry ring, the message secret, the permission check, the ack
// waiter, the route (sendroutes.hpp) and the wait for the server's "ack" with the message id.
//
// Errors, tested in this order: ErrClientIsNil; more than one SendRequestExtra; a recipient with
// a device part (unless Peer); ErrNotLoggedIn; ErrInvalidInlineBotID; the inline-bot copy;
// "failed to get group members: %w"; "failed to get broadcast list members: %w"; "failed to get
// LID for PN %s: %w"; "failed to get user info for %s to fill LID cache: %w";
// ErrRecipientNotOnWhatsApp; the retry ring; ErrNoPermissionInGroup; ErrUnknownServer; the
// route; ErrMessageTimedOut; the context's end; a failed resend; ErrServerReturnedError.
//
// The ack wait lasts Timeout (0: ClientSettings::messageSendTimeout, 75 s; negative: no limit).
// When the connection drops while waiting, the same stanza bytes are sent again on the next
// connection under the same id, and that wait has the same limit: a lost answer then costs one
// time-out and never holds the send lock (and every later send) for ever.
#pragma once

#include "tandri/client.hpp"

namespace tandri {

// Fills the receiving road's hooks that the sending road serves: the ring of recent messages, the
// resend for a retry receipt and the resend request to the own phone. Called by the client's constructor.
void installSending(Client& cli);

// Encrypts a message that a retry receipt asked for again for the requesting device and sends it
// (retry_resend.cpp); the receiving road has found, checked and prepared it.
pv::Status resendForRetry(Client& cli, const Context& ctx, const RetryResend& r);

// An error of the ack stage carries the response as it stood (ids, the ack's "t" and
// "server_id"): pv::as<SendResponse>(err). Its text and identity stay those of `err`.
pv::Error withSendResponse(const pv::Error& err, const SendResponse& resp);

// "3EB0" and 18 upper-case hex digits: SHA-256 over the Unix seconds (8 bytes big-endian), the
// own "user@c.us" when given, and 16 random bytes; the first 9 bytes in hex.
std::string GenerateMessageID(const JID* own);
// (Unix milliseconds << 22) | (22 random bits): the Messenger form.
int64_t GenerateFacebookMessageID();

// Remembers a sent message for retry receipts (a ring of the last 256); `recipients` are a
// group's members at send time (empty for one-to-one chats). With UseRetryMessageStore the
// message is first kept in the device's outgoing-event buffer as format "wa" (the encoded
// Message), which is cleaned of entries older than its retention at most every
// retryStoreClearEvery; a failure there is returned (the send is aborted) and the ring is left
// as it was.
[[nodiscard]] pv::Status addRecentMessage(Client& cli, const Context& ctx, const JID& to, const std::string& id,
                                          const WAWebProtobufsE2E::Message& msg, std::vector<JID> recipients = {});

}  // namespace tandri
