/*
 * Carries an outgoing message from the caller to the server's ack, and fills the hooks through
 * which the receiving road sends. SendMessage settles the id, secret, chat address and sender
 * first, because the retry ring, the secret store and the ack waiter all use them as keys. It then
 * takes the send lock, records the message, registers the waiter and lets a route by server type
 * encrypt and transmit. The ack fills in the response and may drop a cached member or device list.
 * The ring in SendState is shared with retry handling, which reads it back through
 * getRecentMessage.
 */
#include "tandri/send.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/builders.hpp"
#include "tandri/encrypt.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/sendroutes.hpp"
#include "tandri/stanza.hpp"
#include "tandri/reportingtoken.hpp"
#include "tandri/usync.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/keys.hpp"
#include "tandri/util/unix_time.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"

#include <charconv>

namespace tandri {

using E2E = WAWebProtobufsE2E::Message;

namespace {

Duration since(Clock& clock, TimePoint start) { return clock.now() - start; }

// Gives an empty string alike for a node without attributes, a missing key and a value that is not
// a string, so callers cannot tell these apart from an empty attribute.
std::string attrText(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  return s ? *s : std::string();
}

// The whole text must be a decimal number: "12" gives 12, while "12a", an empty text or a number
// too large for int64_t gives 0. Callers therefore read 0 as "not present".
int64_t attrNumber(const Node& n, std::string_view key) {
  std::string t = attrText(n, key);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size() ? v : 0;
}

// Either form in place of an ack means that the connection ended before the server answered;
// SendMessage then resends the frame instead of reading attributes from it.
bool isDisconnectNode(const NodeRef& n) { return n == xmlStreamEndNode() || n->Tag == "stream:error"; }

}  // namespace

// The hooks are stored in the client and capture it by reference, so a copy of one must not be
// called after the client is gone.
void installSending(Client& cli) {
  cli.RecvHooks.getRecentMessage = [&cli](const JID& chat, const std::string& id) { return cli.getRecentMessage(chat, id); };
  // The hook's caller only needs success or failure, so the SendResponse is dropped. The request
  // goes through the ordinary send and waits for the send lock and the ack like any other message.
  cli.RecvHooks.requestFromPhone = [&cli](const Context& ctx, const JID& chat, const JID& sender, const std::string& id) {
    E2E req = BuildUnavailableMessageRequest(cli, chat, sender, id);
    auto sent = cli.SendPeerMessage(ctx, req);
    if (!sent) return pv::Status(pv::fail(sent.error()));
    return pv::Status{};
  };
  cli.RecvHooks.resendForRetry = [&cli](const Context& ctx, const RetryResend& r) { return resendForRetry(cli, ctx, r); };
}

// Joins two causes under the text of err: err itself, so that pv::is still matches it, and a
// textless error that holds a copy of resp for pv::as.
pv::Error withSendResponse(const pv::Error& err, const SendResponse& resp) {
  return pv::Error::wrap(err.message(), {err, pv::Error::withPayload(std::string(), resp)});
}

std::string GenerateMessageID(const JID* own) {
  pv::Bytes data;
  uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  for (int i = 7; i >= 0; i--) data.push_back(static_cast<uint8_t>(now >> (8 * i)));
  // Without an own address the hash covers only the time and the random bytes, which still keep
  // ids of the same second apart.
  if (own && !own->isEmpty()) {
    std::string u = own->User + "@" + std::string(LegacyUserServer);
    data.insert(data.end(), u.begin(), u.end());
  }
  uint8_t rnd[16];
  randomBytes(rnd);
  data.insert(data.end(), rnd, rnd + 16);
  auto sum = sha256(data);
  return "3EB0" + pv::hexEncode(pv::ByteView(sum.data(), 9), true);
}

int64_t GenerateFacebookMessageID() {
  uint8_t rnd[4];
  randomBytes(rnd);
  uint32_t r = (uint32_t{rnd[0]} << 24) | (uint32_t{rnd[1]} << 16) | (uint32_t{rnd[2]} << 8) | rnd[3];
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The mask 4194303 is 2^22 - 1, so the random part never reaches into the time: 1 ms with random
  // bits 5 gives 4194304 + 5 = 4194309. Ids of later milliseconds are larger; within one
  // millisecond their order is random. The result stays positive while the milliseconds are below
  // 2^41.
  return (ms << 22) | int64_t(r & 4194303u);
}

// Messenger ids are the number in decimal text. Before login the own address is empty, and the
// free function then leaves it out.
std::string Client::GenerateMessageID() {
  if (Messenger) return std::to_string(GenerateFacebookMessageID());
  JID own = store::GetJID(Store.get());
  return tandri::GenerateMessageID(&own);
}

pv::Status addRecentMessage(Client& cli, const Context& ctx, const JID& to, const std::string& id, const E2E& msg,
                            std::vector<JID> recipients) {
  if (cli.UseRetryMessageStore && cli.Store && cli.Store->EventBuffer) {
    auto encoded = proto::encode(msg);
    if (!encoded) return pv::fail(pv::errorf("failed to marshal message for retry store: %w", encoded.error()));
    if (auto st = cli.Store->EventBuffer->AddOutgoingEvent(ctx, to, id, "wa", *encoded); !st) {
      return pv::fail(pv::errorf("failed to add message to retry store: %w", st.error()));
    }
    // Runs after the new event is stored. A failed cleaning also ends the send, although the
    // message itself is already in the buffer.
    if (cli.retryStoreClearDue()) {
      if (auto st = cli.Store->EventBuffer->DeleteOldOutgoingEvents(ctx); !st) {
        return pv::fail(pv::errorf("failed to clear old messages from retry store: %w", st.error()));
      }
    }
  }
  SendState& st = cli.sendState;
  // The deep copy is made before the lock is taken, to keep the locked part short. It is immutable
  // and separate from the caller's message, which may change later without altering what a retry
  // would resend.
  auto copy = std::make_shared<const E2E>(msg);
  std::lock_guard l(st.recentMessagesLock);
  st.recentMessages.push_back(recentMessageEntry{to, id, std::move(copy), std::move(recipients)});
  // Each call adds one entry, so removing one is enough to hold the limit: the 257th message
  // pushes out the oldest.
  if (st.recentMessages.size() > SendState::recentMessagesSize) st.recentMessages.pop_front();
  return {};
}

// Searches from the newest entry, so when a chat and id were recorded twice the latest content
// wins. The chat must equal the address stored at send time, which for a phone-number recipient is
// the LID that SendMessage put in its place.
RecentMessage Client::getRecentMessage(const JID& to, const std::string& id) {
  std::lock_guard l(sendState.recentMessagesLock);
  for (auto it = sendState.recentMessages.rbegin(); it != sendState.recentMessages.rend(); ++it) {
    if (it->to != to || it->id != id) continue;
    RecentMessage out;
    // Shares ownership of the message, so the result stays valid after the ring has dropped the
    // entry.
    out.wa = it->wa;
    for (const JID& r : it->recipients) out.recipients.push_back(r.ToNonAD());
    return out;
  }
  // Not found is reported as a record without a message, not as an error.
  return {};
}

// Sends to the own account without a device part. The Peer flag keeps the address from being
// replaced by a LID, keeps the message out of the retry ring and selects the peer route.
pv::Result<SendResponse> Client::SendPeerMessage(const Context& ctx, E2E& message) {
  JID own = store::GetJID(Store.get());
  if (own.isEmpty()) return pv::fail(ErrNotLoggedIn);
  SendRequestExtra extra;
  extra.Peer = true;
  return SendMessage(ctx, own.ToNonAD(), message, {extra});
}

// The message is changed in place: it can gain a secret and bot metadata, and an inline bot
// replaces its content. A caller that reuses the object sees these changes, even after an error.
pv::Result<SendResponse> Client::SendMessage(const Context& ctx, const JID& toIn, E2E& message,
                                             const std::vector<SendRequestExtra>& extras) {
  if (extras.size() > 1) return pv::fail("only one extra parameter may be provided to SendMessage");
  SendRequestExtra req = extras.empty() ? SendRequestExtra{} : extras[0];
  JID to = toIn;
  SendResponse resp;
  if (to.Device > 0 && !req.Peer) return pv::fail(ErrRecipientADJID);
  JID ownID = store::GetJID(Store.get());
  if (ownID.isEmpty()) return pv::fail(ErrNotLoggedIn);
  Duration timeout = req.Timeout == Duration::zero() ? settings().messageSendTimeout : req.Timeout;
  if (req.ID.empty()) req.ID = GenerateMessageID();
  // In a newsletter an edit or a revoke goes out under the id of the message it targets,
  // overriding an id the caller gave. This must come before resp.ID is set and the waiter is
  // registered, since both use the final id.
  if (to.Server == NewsletterServer) {
    if (message.has_editedmessage()) {
      const auto& inner = message.editedmessage();
      req.ID = inner.has_message() && inner.message().has_protocolmessage() && inner.message().protocolmessage().has_key()
                   ? inner.message().protocolmessage().key().id()
                   : "";
    } else if (message.has_protocolmessage() &&
               message.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
      req.ID = message.protocolmessage().key().id();
    }
  }
  resp.ID = req.ID;

  if (!req.InlineBotJID.isEmpty() && !req.InlineBotJID.IsBot()) return pv::fail(ErrInvalidInlineBotID);
  bool botMode = !req.InlineBotJID.isEmpty() || to.IsBot();
  if (botMode || shouldIncludeReportingToken(*this, message)) {
    auto* mci = message.mutable_messagecontextinfo();
    // A secret that the caller already set is kept; only an empty one is filled with 32 random
    // bytes. The inline-bot block below derives its key from this value, so it has to exist by
    // then.
    if (mci->messagesecret().empty()) {
      std::string secret(32, '\0');
      randomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(secret.data()), secret.size()));
      mci->set_messagesecret(secret);
    }
  }
  // Applies only when the caller gave no bot metadata. The choice looks at the chat, not at
  // InlineBotJID, so an inline bot in an ordinary chat gets the second value.
  if (botMode && !message.messagecontextinfo().has_botmetadata()) {
    message.mutable_messagecontextinfo()->mutable_botmetadata()->set_personaid(
        to == MuseJID ? "1807055946647697$1" : "867051314767696$760019659443059");
  }
  nodeExtraParams extra;
  if (!req.InlineBotJID.isEmpty()) {
    const std::string& secret = message.messagecontextinfo().messagesecret();
    // The bot gets its own reduced message: the extended text and the bot metadata, but no other
    // content of the original.
    E2E botCopy;
    auto* inner = botCopy.mutable_botinvokemessage()->mutable_message();
    *inner->mutable_extendedtextmessage() = message.extendedtextmessage();
    *inner->mutable_messagecontextinfo()->mutable_botmetadata() = message.messagecontextinfo().botmetadata();
    *botCopy.mutable_messagecontextinfo()->mutable_botmetadata() = message.messagecontextinfo().botmetadata();
    // The bot receives a 32-byte key derived from the message secret by HKDF, never the secret
    // itself, which cannot be computed back from it.
    auto key = hkdfutil::sha256(pv::view(secret), {}, pv::view("Bot Message"), 32);
    botCopy.mutable_messagecontextinfo()->set_botmessagesecret(std::string(key.view().begin(), key.view().end()));
    auto marshaled = marshalMessage(req.InlineBotJID, &botCopy);
    if (!marshaled) return pv::fail(marshaled.error());
    auto parts = encryptMessageForDevices(*this, ctx, {req.InlineBotJID}, req.ID, marshaled->plaintext, std::nullopt, {});
    if (!parts) return pv::fail(parts.error());
    extra.botNode = Node{"bot", std::nullopt, std::move(parts->parts)};
    E2E replaced;
    *replaced.mutable_botinvokemessage() = message.botinvokemessage();
    *replaced.mutable_messagecontextinfo() = message.messagecontextinfo();
    message = std::move(replaced);
  }

  Clock& clk = clock();
  std::vector<JID> groupParticipants;
  std::optional<groupSendData> groupData;
  JID ownLID = store::GetLID(Store.get());
  if (to.Server == GroupServer) {
    TimePoint start = clk.now();
    auto data = sendState.getCachedGroupData ? sendState.getCachedGroupData(ctx, to)
                                             : pv::Result<groupSendData>(pv::fail(ErrGroupNotFound));
    resp.DebugTimings.GetParticipants = since(clk, start);
    if (!data) return pv::fail(pv::errorf("failed to get group members: %w", data.error()));
    groupData = std::move(*data);
    groupParticipants = groupData->members;
    // An empty addressingMode has a meaning further down: any non-empty one makes the own LID the
    // sender. An announcement group sent to with Meta therefore also goes out from the LID,
    // although its mode says PN.
    if (groupData->addressingMode == AddressingModeLID) {
      extra.addressingMode = AddressingModeLID;
    } else if (groupData->communityAnnouncementGroup && req.Meta) {
      extra.addressingMode = AddressingModePN;
    }
  } else if (to.Server == BroadcastServer) {
    TimePoint start = clk.now();
    auto list = getBroadcastListParticipants(ctx, to);
    resp.DebugTimings.GetParticipants = since(clk, start);
    if (!list) return pv::fail(pv::errorf("failed to get broadcast list members: %w", list.error()));
    groupParticipants = std::move(*list);
  } else if (to.Server == HiddenUserServer && Store->LIDs) {
    auto pn = Store->LIDs->GetPNForLID(ctx, to);
    // The phone number is only an additional detail for the route here, so a failed lookup is
    // logged and the send continues with an empty one.
    if (!pn) Log->Warnf("Failed to get peer recipient PN for %s: %v", to, pn.error());
    extra.peerRecipientPN = pn ? *pn : JID{};
  } else if (to.Server == DefaultUserServer && !req.Peer) {
    TimePoint start = clk.now();
    JID lid;
    if (Store->LIDs) {
      auto found = Store->LIDs->GetLIDForPN(ctx, to);
      if (!found) return pv::fail(pv::errorf("failed to get LID for PN %s: %w", to, found.error()));
      lid = *found;
    }
    // An empty LID without an error means that the local store has no mapping. Only then is the
    // server asked, and a user missing from its answer ends the send.
    if (lid.isEmpty()) {
      Log->Debugf("LID for %s not found, fetching user info", to);
      auto info = GetUserInfo(ctx, {to});
      if (!info) return pv::fail(pv::errorf("failed to get user info for %s to fill LID cache: %w", to, info.error()));
      if (auto it = info->find(to); it != info->end()) lid = it->second.LID;
      if (lid.isEmpty()) return pv::fail(pv::errorf("%w: no LID found for %s from server", ErrRecipientNotOnWhatsApp, to));
    }
    resp.DebugTimings.LIDFetch = since(clk, start);
    Log->Debugf("Replacing SendMessage destination with LID %s -> %s", to, lid);
    // The phone number must be saved before the next line overwrites it. From there on the ring,
    // the message secret, the route and resp.Chat all use the LID.
    extra.peerRecipientPN = to;
    to = lid;
  }

  if (req.Meta) {
    AttrMap meta;
    // An unset value leaves the attribute out, while an explicit false is written.
    if (req.Meta->DeprecatedLIDSession) meta.set("deprecated_lid_session", *req.Meta->DeprecatedLIDSession);
    if (!req.Meta->ThreadMessageID.empty()) {
      meta.set("thread_msg_id", req.Meta->ThreadMessageID);
      meta.set("thread_msg_sender_jid", req.Meta->ThreadMessageSenderJID);
    }
    extra.metaNode = Node{"meta", std::move(meta), std::monostate{}};
  }
  extra.additionalNodes = req.AdditionalNodes;

  bool sendAsLID = to.Server == HiddenUserServer || to.Server == BotServer ||
                   (to.Server == DefaultUserServer && !req.Peer) ||
                   (to.Server == GroupServer && !extra.addressingMode.empty());
  resp.Sender = sendAsLID ? ownLID : ownID;
  resp.Chat = to;

  TimePoint queued = clk.now();
  // Held until the function returns, ack wait and resend included, so a client sends one message
  // at a time. The group and LID lookups come earlier so that a slow one does not hold up other
  // sends. The mutex is not recursive: nothing called from here on may enter SendMessage on the
  // same thread.
  std::lock_guard sendLock(sendState.messageSendLock);
  resp.DebugTimings.Queue = since(clk, queued);

  // Recorded before transmission, because a retry receipt can arrive as soon as the stanza is out.
  if (!req.Peer) {
    std::vector<JID> recipients = groupParticipants;
    // The own account joins a non-empty member list only; a one-to-one chat must keep its empty
    // list.
    if (!recipients.empty()) recipients.push_back(resp.Sender.ToNonAD());
    if (auto st = addRecentMessage(*this, ctx, to, req.ID, message, std::move(recipients)); !st) return pv::fail(st.error());
  }
  if (message.has_messagecontextinfo() && !message.messagecontextinfo().messagesecret().empty() && Store->MsgSecrets) {
    const std::string& secret = message.messagecontextinfo().messagesecret();
    if (auto st = Store->MsgSecrets->PutMessageSecret(ctx, to, resp.Sender, req.ID, pv::view(secret)); !st) {
      // The message can be delivered without the stored secret, so a failure here does not stop
      // the send.
      Log->Warnf("Failed to store message secret key for outgoing message %s: %v", req.ID, st.error());
    } else {
      Log->Debugf("Stored message secret key for outgoing message %s", req.ID);
    }
  }
  if (req.CheckPermissions && groupData && groupData->canSend && !groupData->canSend(resp.Sender, message))
    return pv::fail(ErrNoPermissionInGroup);

  // Registered before the route transmits, or a quick ack would find no waiter. From here on, an
  // exit without an answer has to call cancelResponse.
  HandlerQueue waiter = waitResponse(req.ID);
  // Starts as the error for a server type that none of the branches below handles.
  pv::Result<RouteResult> routed = pv::fail(pv::errorf("%w %s", ErrUnknownServer, to.Server));
  if (to.Server == GroupServer || to.Server == BroadcastServer) {
    routed = sendGroup(*this, ctx, resp.Sender, to, groupParticipants, req.ID, message, resp.DebugTimings, extra);
  } else if (to.Server == DefaultUserServer || to.Server == HiddenUserServer || to.Server == BotServer) {
    routed = req.Peer ? sendPeerMessage(*this, ctx, to, req.ID, message, resp.DebugTimings)
                      : sendDM(*this, ctx, resp.Sender, to, req.ID, message, resp.DebugTimings, extra);
  } else if (to.Server == NewsletterServer) {
    routed = sendNewsletter(*this, ctx, to, req.ID, message, req.MediaHandle, resp.DebugTimings);
  }
  if (!routed) {
    cancelResponse(req.ID, waiter);
    return pv::fail(routed.error());
  }

  TimePoint sent = clk.now();
  auto answer = awaitAnswer(clk, ctx, waiter, timeout);
  resp.DebugTimings.Resp = since(clk, sent);
  if (!answer) {
    cancelResponse(req.ID, waiter);
    // The waiting helper reports its time-out as an IQ error; it is renamed for messages, while
    // others, such as the context's end, pass unchanged.
    pv::Error err = pv::is(answer.error(), ErrIQTimedOut) ? ErrMessageTimedOut : answer.error();
    return pv::fail(withSendResponse(err, resp));
  }
  NodeRef ack = *answer;
  if (isDisconnectNode(ack)) {
    TimePoint retryStart = clk.now();
    auto retried = retryFrame(ctx, "message send", req.ID, routed->data, ack, timeout);
    resp.DebugTimings.Retry = since(clk, retryStart);
    if (!retried) {
      pv::Error err = pv::is(retried.error(), ErrIQTimedOut) ? ErrMessageTimedOut : retried.error();
      return pv::fail(withSendResponse(err, resp));
    }
    ack = *retried;
  }
  resp.ServerID = attrNumber(*ack, "server_id");
  if (int64_t t = attrNumber(*ack, "t"); t != 0) resp.Timestamp = unixTime(t, kSecond);
  pv::Status result;
  // Kept for later instead of returned at once, so that a stale participant list is still dropped
  // when the server also reports an error.
  if (int64_t code = attrNumber(*ack, "error"); code != 0) result = pv::fail(pv::errorf("%w %d", ErrServerReturnedError, code));
  std::string phash = attrText(*ack, "phash");
  // An ack without a hash says nothing about the list. A differing hash means that the devices
  // encrypted for are not those the server knows, so the cached list is dropped and the next send
  // has to fetch it again; this message is not resent.
  if (!phash.empty() && phash != routed->phash) {
    Log->Warnf("Server returned different participant list hash (%s != %s) when sending to %s. Some devices may not "
               "have received the message.",
               routed->phash, phash, to);
    if (to.Server == GroupServer) {
      if (sendState.dropCachedGroupData) sendState.dropCachedGroupData(to);
    } else if (to.Server == DefaultUserServer || to.Server == HiddenUserServer || to.Server == BotServer ||
               to.Server == HostedServer || to.Server == HostedLIDServer) {
      dropCachedDevices(*this, to);
    }
  }
  if (!result) return pv::fail(withSendResponse(result.error(), resp));
  return resp;
}

}  // namespace tandri
