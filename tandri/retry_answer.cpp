// Answers to retry receipts: a recipient device that could not decrypt a message this client
// sent asks for it again; the message is found in the sending road's ring of recent messages
// (under the chat or its other address), checked, prepared and handed back to the sending road
// for one more encryption to that device (RecvHooks.resendForRetry). An application
// (Messenger-mode) message is opened as far as its consumer message, whose content gives the
// stanza's type and media type; one whose consumer message does not decode is not resent.
//
// A request is answered only when the requesting device belongs to a user the message went to
// (its recipients, or for a one-to-one chat without a recorded list the chat's user and the own
// user). Anyone else asking would otherwise get any recent message re-encrypted to a session of
// their making. A device's first 9 requests for a message are answered; later ones are dropped.
// Those counts are kept for retryCountLifetime and for at most retryCountCap pairs of device and
// message id, the oldest going first (retry_counts.hpp).
// The session is rebuilt from fresh pre-keys when the receipt carries keys, when there is none,
// or from the second attempt on at most once per recreateSessionTimeout per device.
//
// The stanza's ack: with SynchronousAck it is withheld only when the handling failed for want of
// a connection or by cancellation (the server sends the receipt again); every other outcome is
// acknowledged.
#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/prekeys.hpp"
#include "tandri/proto/application_sub.hpp"
#include "tandri/proto/envelope.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/subprotocol.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waMsgApplication/WAMsgApplication.pb.h"
#include "tandri/recv_internal.hpp"
#include "tandri/util/panic_text.hpp"

#include <exception>

namespace tandri {

namespace {

// The other address of the same user (LID for a phone number and back), empty when unknown.
pv::Result<JID> alternateAddress(Client& cli, const Context& ctx, const JID& j) {
  if (j.Server == HiddenUserServer) return cli.Store->LIDs->GetPNForLID(ctx, j.ToNonAD());
  if (j.Server == DefaultUserServer) return cli.Store->LIDs->GetLIDForPN(ctx, j.ToNonAD());
  return JID{};
}

bool sameUser(const JID& a, const JID& b) { return !a.User.empty() && a.User == b.User && a.Server == b.Server; }

pv::Status checkRecipient(Client& cli, const Context& ctx, const events::Receipt& receipt, const RecentMessage& msg,
                          const std::string& id) {
  std::vector<JID> allowed = msg.recipients;
  if (allowed.empty() && !receipt.IsGroup) {
    allowed = {receipt.Chat.ToNonAD(), store::GetJID(cli.Store.get()).ToNonAD(), store::GetLID(cli.Store.get()).ToNonAD()};
  }
  JID requester = receipt.Sender.ToNonAD();
  auto alt = alternateAddress(cli, ctx, requester);
  for (const JID& r : allowed) {
    if (sameUser(r, requester) || (alt && sameUser(r, *alt))) return {};
  }
  return pv::fail(pv::format("retry receipt from %s for %s, which was not sent to that user", receipt.Sender.toString(), id));
}

// The kept bytes of the outgoing-event buffer: "wa" an encoded Message, "fb" an encoded
// MessageApplication.
pv::Result<RecentMessage> parseRecentMessage(const std::string& format, pv::ByteView buf) {
  RecentMessage out;
  pv::Status st;
  if (format == "wa") {
    auto m = std::make_shared<WAWebProtobufsE2E::Message>();
    st = proto::decode(buf, *m);
    out.wa = std::move(m);
  } else if (format == "fb") {
    auto m = std::make_shared<WAMsgApplication::MessageApplication>();
    st = proto::decode(buf, *m);
    out.fb = std::move(m);
  } else {
    st = pv::fail(pv::format("unknown format in retry store: %s", format));
  }
  if (!st) return pv::fail(pv::errorf("failed to unmarshal payload in retry store: %w", st.error()));
  return out;
}

}  // namespace

bool Client::retryStoreClearDue() {
  std::lock_guard l(lastRetryStoreClearLock_);
  TimePoint now = clock_.now();
  if (lastRetryStoreClear_ && now - *lastRetryStoreClear_ <= settings_.retryStoreClearEvery) return false;
  lastRetryStoreClear_ = now;
  return true;
}

// The ring under the chat, then under its other address; beyond the ring the outgoing-event
// buffer (UseRetryMessageStore) or the application's GetMessageForRetry. Nothing found: an
// empty record and no error, except from the buffer, whose no-rows error is returned.
pv::Result<RecentMessage> Client::getMessageForRetry(const Context& ctx, const events::Receipt& receipt, const std::string& id) {
  const std::string chat = receipt.Chat.toString(), sender = receipt.Sender.toString();
  auto ring = [&](const JID& to, const std::string& mid) {
    return RecvHooks.getRecentMessage ? RecvHooks.getRecentMessage(to, mid) : RecentMessage{};
  };
  RecentMessage msg = ring(receipt.Chat, id);
  if (msg.found()) {
    Log->Debugf("Found message in local cache to accept retry receipt for %s/%s from %s", chat, id, sender);
    return msg;
  }
  auto alt = alternateAddress(*this, ctx, receipt.Chat);
  if (!alt) return pv::fail(pv::errorf("failed to get alternate JID for %s: %w", chat, alt.error()));
  if (!alt->isEmpty()) {
    msg = ring(*alt, id);
    if (msg.found()) {
      Log->Debugf("Found message in local cache with alternate chat JID %s to accept retry receipt for %s/%s from %s",
                  alt->toString(), chat, id, sender);
      return msg;
    }
  }
  if (!UseRetryMessageStore) {
    auto wa = GetMessageForRetry ? GetMessageForRetry(receipt.Sender, receipt.Chat, id) : nullptr;
    if (!wa) return RecentMessage{};
    Log->Debugf("Found message in GetMessageForRetry to accept retry receipt for %s/%s from %s", chat, id, sender);
    msg.wa = std::move(wa);
    return msg;
  }
  if (!Store->EventBuffer) return pv::fail(pv::errorf("failed to get message from retry store: %w", store::ErrNoRows));
  auto kept = Store->EventBuffer->GetOutgoingEvent(ctx, receipt.Chat, *alt, id);
  if (!kept) return pv::fail(pv::errorf("failed to get message from retry store: %w", kept.error()));
  return parseRecentMessage(kept->format, kept->plaintext);
}

void Client::tryHandleRetryReceipt(const Context& ctx, std::shared_ptr<const events::Receipt> receipt, const NodeRef& node) {
  auto done = maybeDeferredAck(ctx, node);
  bool withhold = false;
  // Held to the end of the handling; a wait that ends with the context acknowledges unflagged.
  std::shared_ptr<WeightedSemaphore> sema = retrySema;
  if (sema) {
    if (!sema->acquire(ctx)) {
      done(false);
      return;
    }
  }
  SemaphoreRelease release(sema);
  try {
    if (auto st = handleRetryReceipt(ctx, receipt, *node); !st) {
      Log->Errorf("Failed to handle retry receipt for %s/%s from %s: %v", receipt->Chat.toString(),
                  receipt->MessageIDs.empty() ? std::string() : receipt->MessageIDs[0], receipt->Sender.toString(), st.error());
      withhold = pv::is(st.error(), ErrCanceled) || pv::is(st.error(), ErrDeadlineExceeded) || pv::is(st.error(), ErrNotConnected);
    }
  } catch (...) {
    Log->Errorf("Retry receipt handler panicked: %v\n%s", pv::Error::make(exceptionText()), stackText());
  }
  done(withhold);
}

pv::Status Client::handleRetryReceipt(const Context& ctx, const std::shared_ptr<const events::Receipt>& receipt, const Node& node) {
  auto [retry, ok] = node.GetOptionalChildByTag({"retry"});
  if (!ok) return pv::fail(makeElementMissingError("retry", "retry receipt"));
  auto ra = retry->AttrGetter();
  std::string id = ra.string("id");
  TimePoint t = ra.UnixTime("t");
  int64_t count = ra.integer("count");
  if (!ra.ok()) return pv::fail(ra.error());

  auto found = getMessageForRetry(ctx, *receipt, id);
  if (!found) return pv::fail(found.error());
  RecentMessage msg = std::move(*found);
  if (!msg.found()) return pv::fail(pv::format("couldn't find message %s", id));
  if (msg.recipients.empty() && receipt->IsGroup && sendState.getCachedGroupData) {
    // Found beyond the ring, which alone knows the members at send time: the group's members now
    // stand in for them.
    if (auto group = sendState.getCachedGroupData(ctx, receipt->Chat)) {
      for (const JID& m : group->members) msg.recipients.push_back(m.ToNonAD());
      msg.recipients.push_back(store::GetJID(Store.get()).ToNonAD());
      msg.recipients.push_back(store::GetLID(Store.get()).ToNonAD());
    }
  }
  if (auto st = checkRecipient(*this, ctx, *receipt, msg, id); !st) return st;
  proto::messageAttrs fbAttrs{"text"};
  if (msg.fb && msg.fb->payload().has_subprotocol() && msg.fb->payload().subprotocol().has_consumermessage()) {
    auto consumer = proto::Unmarshal<WAConsumerApplication::ConsumerApplication>(
        &msg.fb->payload().subprotocol().consumermessage(), proto::FBConsumerMessageVersion);
    if (!consumer) return pv::fail(pv::errorf("failed to decode consumer message for retry: %w", consumer.error()));
    fbAttrs = proto::attrsOf(*consumer);
  }

  int counter;
  {
    std::lock_guard l(incomingRetryRequestCounterLock_);
    counter = incomingRetryRequestCounter_.add({receipt->Sender.toString(), id}, clock_.now());
  }
  if (counter >= 10) {
    Log->Warnf("Dropping retry request from %s for %s: internal retry counter is %d", receipt->Sender.toString(), id, counter);
    return {};
  }

  RetryResend resend;
  resend.receipt = receipt;
  resend.receiptNode = std::make_shared<const Node>(node);
  resend.messageID = id;
  resend.retryCount = count;
  resend.timestamp = t;
  resend.message = msg;
  resend.fbType = fbAttrs.Type;
  resend.fbMediaType = fbAttrs.MediaType;
  if (receipt->IsGroup) {
    auto skdm = ownSenderKeyDistribution(*this, ctx, receipt->Chat);
    if (!skdm) {
      Log->Warnf("Failed to create sender key distribution message to include in retry of %s in %s to %s: %v", id,
                 receipt->Chat.toString(), receipt->Sender.toString(), skdm.error());
    } else if (msg.wa) {
      auto copy = std::make_shared<WAWebProtobufsE2E::Message>(*msg.wa);
      auto* s = copy->mutable_senderkeydistributionmessage();
      s->set_groupid(receipt->Chat.toString());
      s->set_axolotlsenderkeydistributionmessage(std::string(skdm->begin(), skdm->end()));
      resend.message.wa = copy;
    } else {
      resend.senderKeyDistribution = std::move(*skdm);
    }
  } else if (receipt->IsFromMe) {
    if (msg.wa) {
      auto wrapped = std::make_shared<WAWebProtobufsE2E::Message>();
      auto* dsm = wrapped->mutable_devicesentmessage();
      dsm->set_destinationjid(receipt->Chat.toString());
      *dsm->mutable_message() = *msg.wa;
      resend.message.wa = wrapped;
    } else {
      resend.deviceSent = true;
    }
  }
  if (PreRetryCallback && !PreRetryCallback(*receipt, id, count, resend.message.wa.get())) {
    Log->Debugf("Cancelled retry receipt in PreRetryCallback");
    return {};
  }

  if (node.GetOptionalChildByTag({"keys"}).second) {
    auto b = nodeToPreKeyBundle(receipt->Sender.Device, node);
    if (!b) return pv::fail(pv::errorf("failed to read prekey bundle in retry receipt: %w", b.error()));
    resend.bundle = std::make_shared<const PreKeyBundle>(*b);
  } else if (auto [reason, recreate] = shouldRecreateSession(ctx, count, receipt->Sender); recreate) {
    Log->Debugf("Fetching prekeys for %s for handling retry receipt with no prekey bundle because %s", receipt->Sender.toString(), reason);
    auto resp = fetchPreKeys(ctx, {receipt->Sender});
    if (!resp) return pv::fail(resp.error());
    auto it = resp->find(receipt->Sender);
    if (it == resp->end() || (!it->second.bundle && !it->second.err)) {
      return pv::fail(pv::format("didn't get prekey bundle for %s (response size: %d)", receipt->Sender.toString(), resp->size()));
    }
    if (it->second.err) return pv::fail(pv::errorf("failed to fetch prekeys: %w", it->second.err));
    resend.bundle = std::make_shared<const PreKeyBundle>(*it->second.bundle);
  }

  resend.target = receipt->Sender;
  if (msg.wa && resend.target.Server == DefaultUserServer) {
    auto lid = Store->LIDs->GetLIDForPN(ctx, resend.target);
    if (!lid) {
      Log->Warnf("Failed to get LID for %s: %v", resend.target.toString(), lid.error());
    } else if (!lid->isEmpty()) {
      JID target = *lid;
      target.Device = resend.target.Device;
      if (migrateSessionStore(ctx, resend.target, target)) resend.target = target;
    }
  }
  if (!RecvHooks.resendForRetry) return pv::fail("no resend for retry receipts is installed");
  if (auto st = RecvHooks.resendForRetry(ctx, resend); !st) return pv::fail(pv::errorf("failed to send retry message: %w", st.error()));
  Log->Debugf("Sent retry #%d for %s/%s to %s", count, receipt->Chat.toString(), id, receipt->Sender.toString());
  return {};
}

std::pair<std::string, bool> Client::shouldRecreateSession(const Context& ctx, int64_t retryCount, const JID& jid) {
  std::lock_guard l(sessionRecreateHistoryLock_);
  auto has = Store->Sessions->HasSession(ctx, jid.signalAddress().toString());
  if (!has) return {"", false};
  TimePoint now = clock_.now();
  const std::string key = jid.toString();
  if (!*has) {
    sessionRecreateHistory_[key] = now;
    return {"we don't have a Signal session with them", true};
  }
  if (retryCount < 2) return {"", false};
  auto it = sessionRecreateHistory_.find(key);
  if (it == sessionRecreateHistory_.end() || it->second + settings_.recreateSessionTimeout < now) {
    sessionRecreateHistory_[key] = now;
    return {"retry count > 1 and over an hour since last recreation", true};
  }
  return {"", false};
}

}  // namespace tandri
