// Retry receipts for parts that failed to decrypt, and re-requests of such messages from the
// user's own phone.
//
// <receipt id=… to=from [recipient] [participant] type="retry" [category="peer"]>
//   <retry count=N id=… t=(as received) v=1/>
//   <registration>4 bytes, big-endian registration id</registration>
//   [<keys><type>05</type><identity>32 bytes</identity><key>one new pre-key</key>
//          <skey>signed pre-key</skey><device-identity>encoded account</device-identity></keys>]
// </receipt>
// N counts this client's receipts for the message (its chat, sender and id: ids are the senders'
// to choose, so one sender's failures never use up another's), continuing the sender's "count" of
// a single-part stanza at the first one; keys go with N > 1 or when forced; N = 5 stops. The
// sender's count is range-checked first: one of 4 or more means the exchange has ended. The
// first failure also asks the phone: at once with SynchronousAck, else after
// requestFromPhoneDelay, which a later successful decryption of the message cancels. The counts
// are kept for retryCountLifetime and for at most retryCountCap messages (retry_counts.hpp): a
// flood of messages that do not decrypt costs a bounded table (ids are at most 128 bytes), and a
// message counts from 1 again once its entry has gone. The one-time pre-key in "keys" is the one
// the device was handed before while unused (retry_prekeys.hpp), so floods cost no pre-keys.
#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/prekeys.hpp"
#include "tandri/recv_internal.hpp"
#include "tandri/util/task.hpp"
#include "tandri/proto/runtime.hpp"

#include <algorithm>

namespace tandri {

namespace {

// The fifth failure of a message gets no receipt.
constexpr int64_t kLastRetryReceipt = 4;

}  // namespace

Client::ReceivedMessageKey Client::receivedMessageKey(const MessageInfo& info) {
  return {info.Chat.toString(), info.Sender.toString(), info.ID};
}

std::pair<size_t, size_t> Client::retryTableSizes() {
  size_t sent, answered;
  {
    std::lock_guard l(messageRetriesLock_);
    sent = messageRetries_.size();
  }
  std::lock_guard l(incomingRetryRequestCounterLock_);
  answered = incomingRetryRequestCounter_.size();
  return {sent, answered};
}

void Client::sendRetryReceipt(const Context& ctx, const Node& node, const MessageInfo& info, bool forceIncludeIdentity) {
  const AttrValue* idv = node.Attrs ? node.Attrs->find("id") : nullptr;
  const std::string id = idv && std::holds_alternative<std::string>(*idv) ? std::get<std::string>(*idv) : std::string();
  int64_t countInMsg = 0;
  const NodeList& kids = node.GetChildren();
  if (kids.size() == 1 && kids[0].Tag == "enc") countInMsg = kids[0].AttrGetter().OptionalInt("count");
  int retryCount;
  {
    std::lock_guard l(messageRetriesLock_);
    int& counted = messageRetries_.add(receivedMessageKey(info), clock_.now());
    if (counted == 1 && countInMsg > 0)
      counted = static_cast<int>(std::min<int64_t>(countInMsg, kLastRetryReceipt)) + 1;
    retryCount = counted;
  }
  if (retryCount > kLastRetryReceipt) {
    Log->Warnf("Not sending any more retry receipts for %s", id);
    return;
  }
  if (retryCount == 1) {
    if (SynchronousAck) {
      immediateRequestMessageFromPhone(ctx, info);
    } else {
      auto self = shared_from_this();
      goJoined([self, info] { self->delayedRequestMessageFromPhone(info); });
    }
  }
  AttrMap attrs = buildBaseReceipt(info.ID, node);
  attrs.set("type", std::string("retry"));
  if (info.Type == "peer_msg" && info.IsFromMe) attrs.set("category", std::string("peer"));
  AttrMap retry{{"count", static_cast<int64_t>(retryCount)}, {"id", id}, {"v", int64_t{1}}};
  if (const AttrValue* t = node.Attrs ? node.Attrs->find("t") : nullptr) retry.set("t", *t);
  uint32_t reg = Store->RegistrationID;
  NodeList children{Node{"retry", std::move(retry), {}},
                    Node{"registration", std::nullopt,
                         Blob(pv::Bytes{uint8_t(reg >> 24), uint8_t(reg >> 16), uint8_t(reg >> 8), uint8_t(reg)})}};
  if (retryCount > 1 || forceIncludeIdentity) {
    auto key = retryPreKeys_.get(ctx, *Store->PreKeys, info.Sender.toString());
    if (!key) {
      Log->Errorf("Failed to get prekey for retry receipt: %v", key.error());
    } else {
      auto account = Store->Account ? proto::encode(*Store->Account)
                                    : pv::Result<pv::Bytes>(pv::fail("the device has no account identity"));
      if (!account) {
        Log->Errorf("Failed to marshal account info: %v", account.error());
        return;
      }
      const Key32& ident = Store->IdentityKey.Pub;
      children.push_back(Node{"keys", std::nullopt,
                              NodeList{Node{"type", std::nullopt, Blob(pv::Bytes{5})},
                                       Node{"identity", std::nullopt, Blob(pv::Bytes(ident.begin(), ident.end()))},
                                       preKeyToNode(*key), preKeyToNode(Store->SignedPreKey),
                                       Node{"device-identity", std::nullopt, Blob(std::move(*account))}}});
    }
  }
  if (auto st = sendNode(ctx, Node{"receipt", std::move(attrs), std::move(children)}); !st) {
    Log->Errorf("Failed to send retry receipt for %s: %v", id, st.error());
  }
}

void Client::immediateRequestMessageFromPhone(const Context& ctx, const MessageInfo& info) {
  if (!AutomaticMessageRerequestFromPhone || Messenger) return;
  pv::Status st = RecvHooks.requestFromPhone ? RecvHooks.requestFromPhone(ctx, info.Chat, info.Sender, info.ID)
                                             : pv::Status(pv::fail("peer messages are not available"));
  if (!st) {
    Log->Warnf("Failed to send request for unavailable message %s to phone: %v", info.ID, st.error());
  } else {
    Log->Debugf("Requested message %s from phone", info.ID);
  }
}

void Client::delayedRequestMessageFromPhone(const MessageInfo& info) {
  if (!AutomaticMessageRerequestFromPhone || Messenger) return;
  Context waitCtx;
  Context::CancelFunc cancel;
  const ReceivedMessageKey key = receivedMessageKey(info);
  {
    std::unique_lock l(pendingPhoneRerequestsLock_);
    if (pendingPhoneRerequests_.count(key)) return;
    std::tie(waitCtx, cancel) = BackgroundEventCtx.withCancel();
    pendingPhoneRerequests_[key] = cancel;
  }
  if (waitCtx.waitFor(settings_.requestFromPhoneDelay, clock_)) {
    Log->Debugf("Cancelled delayed request for message %s from phone", info.ID);
  } else {
    immediateRequestMessageFromPhone(waitCtx, info);
  }
  {
    std::unique_lock l(pendingPhoneRerequestsLock_);
    pendingPhoneRerequests_.erase(key);
  }
  cancel();
}

void Client::cancelDelayedRequestFromPhone(const MessageInfo& info) {
  if (!AutomaticMessageRerequestFromPhone || Messenger) return;
  std::shared_lock l(pendingPhoneRerequestsLock_);
  if (auto it = pendingPhoneRerequests_.find(receivedMessageKey(info)); it != pendingPhoneRerequests_.end())
    it->second();
}

void Client::clearDelayedMessageRequests() {
  std::unique_lock l(pendingPhoneRerequestsLock_);
  for (auto& [key, cancel] : pendingPhoneRerequests_) cancel();
}

}  // namespace tandri
