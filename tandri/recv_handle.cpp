// What the client itself does with a decrypted message before the application sees it as a
// Message event: its message secret, a group sender key, and the protocol messages of the
// user's own devices (history notices, app-state key shares, the phone's answers to resend
// requests, the phone's LID table). The result is handlerFailed: true suppresses the answer to
// the stanza so that it comes again.
//
// Only two things make a message fail here: a failed event handler (of the message itself or of
// a message the phone resent on request). Every other problem of a protocol part is logged and
// the message goes on.
#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "tandri/proto/waWeb/WAWebProtobufsWeb.pb.h"
#include "tandri/recv_batch.hpp"
#include "tandri/recv_internal.hpp"
#include "tandri/util/task.hpp"
#include "tandri/proto/runtime.hpp"

#include <algorithm>
#include <shared_mutex>
#include <vector>

namespace tandri {

using WAWebProtobufsE2E::Message;

void storeMessageSecret(Client& cli, const Context& ctx, const MessageInfo& info, const Message& msg) {
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  if (secret.empty()) return;
  JID chat = info.Chat;
  const Message& inner = msg.has_devicesentmessage() && msg.devicesentmessage().has_message() ? msg.devicesentmessage().message() : msg;
  const std::string& target = inner.has_rootsecretdistributemessage() ? inner.rootsecretdistributemessage().chatjid()
                                                                      : msg.rootsecretdistributemessage().chatjid();
  if (!target.empty() && info.IsFromMe) {
    auto parsed = ParseJID(target);
    if (!parsed) {
      cli.Log->Warnf("Failed to parse chat JID %s from root secret distribute message: %v", target, parsed.error());
      return;
    }
    chat = *parsed;
  }
  if (auto st = cli.Store->MsgSecrets->PutMessageSecret(ctx, chat, info.Sender, info.ID, pv::view(secret)); !st) {
    cli.Log->Errorf("Failed to store message secret key for %s: %v", info.ID, st.error());
    return;
  }
  cli.Log->Debugf("Stored message secret key for %s/%s/%s", info.Chat.toString(), info.Sender.toString(), info.ID);
}

namespace {

void storeLIDSyncMessage(Client& cli, const Context& ctx, const std::string& encoded) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload payload;
  if (!proto::decode(encoded, payload)) {
    cli.Log->Errorf("Failed to unmarshal LID migration mapping sync payload");
    return;
  }
  auto& dev = *cli.Store;
  if (dev.LIDMigrationTimestamp == 0 && payload.chatdbmigrationtimestamp() != 0) {
    dev.LIDMigrationTimestamp = static_cast<int64_t>(payload.chatdbmigrationtimestamp());
    if (auto st = dev.Save(ctx); !st) {
      cli.Log->Errorf("Failed to save chat DB LID migration timestamp (lid_migration_timestamp=%d): %v", dev.LIDMigrationTimestamp,
                      st.error());
    } else {
      cli.Log->Debugf("Saved chat DB LID migration timestamp (lid_migration_timestamp=%d)", dev.LIDMigrationTimestamp);
    }
  }
  std::vector<store::LIDMapping> pairs;
  for (const auto& m : payload.pntolidmappings()) {
    pairs.push_back({NewJID(std::to_string(m.assignedlid()), HiddenUserServer), NewJID(std::to_string(m.pn()), DefaultUserServer)});
  }
  if (auto st = dev.LIDs->PutManyLIDMappings(ctx, pairs); !st) {
    cli.Log->Errorf("Failed to store phone number to LID mappings from sync message (pair_count=%d): %v", pairs.size(), st.error());
  } else {
    cli.Log->Debugf("Stored PN-LID mappings from sync message (pair_count=%d)", pairs.size());
  }
}

bool handlePlaceholderResendResponse(Client& cli, const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& resp) {
  const std::string& reqID = resp.stanzaid();
  cli.Log->Debugf("Handling response to placeholder resend request %s with %d items", reqID, resp.peerdataoperationresult_size());
  bool ok = true;
  int i = 0;
  for (const auto& item : resp.peerdataoperationresult()) {
    ++i;
    if (!item.has_placeholdermessageresendresponse()) {
      cli.Log->Warnf("Missing response in item #%d of response to %s", i, reqID);
      continue;
    }
    auto web = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>();
    if (auto st = proto::decode(item.placeholdermessageresendresponse().webmessageinfobytes(), *web); !st) {
      cli.Log->Warnf("Failed to unmarshal protobuf web message in item #%d of response to %s: %v", i, reqID, st.error());
      continue;
    }
    auto evt = cli.ParseWebMessage(JID{}, web);
    if (!evt) {
      cli.Log->Warnf("Failed to parse web message info in item #%d of response to %s: %v", i, reqID, evt.error());
      continue;
    }
    (*evt)->UnavailableRequestID = reqID;
    if (cli.dispatchEvent(*evt)) ok = false;
  }
  return ok;
}

void handleAppStateSyncKeyShare(Client& cli, const Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& share) {
  cli.Log->Debugf("Got %d new app state keys", share.keys_size());
  // A key this client asked for means a sync waits for it: then every collection is fetched. The
  // requests are read first, so their lock is not held across the key store's writes.
  std::vector<bool> requested;
  {
    std::shared_lock l(cli.AppState.keyRequestsLock);
    for (const auto& key : share.keys())
      requested.push_back(cli.AppState.keyRequests.count(pv::hexEncode(pv::view(key.keyid().keyid()))) > 0);
  }
  const bool onlyIfNotSynced = std::find(requested.begin(), requested.end(), true) == requested.end();
  for (int i = 0; i < share.keys_size(); ++i) {
    const auto& key = share.keys(i);
    const std::string& id = key.keyid().keyid();
    auto fingerprint = proto::encode(key.keydata().fingerprint());
    if (!fingerprint) {
      cli.Log->Errorf("Failed to marshal fingerprint of app state sync key %X", pv::view(id));
      continue;
    }
    const std::string& data = key.keydata().keydata();
    auto stored = cli.Store->AppStateKeys->GetAppStateSyncKey(ctx, pv::view(id));
    if (!stored) {
      cli.Log->Warnf("Failed to check for existing app state sync key %X: %v", pv::view(id), stored.error());
    } else if (*stored && !(*stored)->Data.empty() && pv::text((*stored)->Data) != data) {
      cli.Log->Warnf("Ignoring app state sync key %X with different data than the stored key (stored ts: %d, new ts: %d, requested: %t)",
                     pv::view(id), (*stored)->Timestamp, key.keydata().timestamp(), bool(requested[i]));
      continue;
    }
    store::AppStateSyncKey rec{pv::toBytes(data), std::move(*fingerprint), key.keydata().timestamp()};
    if (auto st = cli.Store->AppStateKeys->PutAppStateSyncKey(ctx, pv::view(id), rec); !st) {
      cli.Log->Errorf("Failed to store app state sync key %X: %v", pv::view(id), st.error());
    } else {
      cli.Log->Debugf("Received app state sync key %X (ts: %d, requested: %t)", pv::view(id), rec.Timestamp,
                      bool(requested[i]));
    }
  }
  if (cli.RecvHooks.appStateKeysStored) cli.RecvHooks.appStateKeysStored(ctx, onlyIfNotSynced);
}

bool handleProtocolMessage(Client& cli, const Context& ctx, const MessageInfo& info, const Message& msg) {
  if (!info.IsFromMe) return true;
  bool ok = true;
  const auto& pm = msg.protocolmessage();
  auto self = cli.shared_from_this();
  // In a receive batch the receipt waits for the commit of what the message made (a kept history
  // notice): a receipt sent before it would let the phone forget a notice a crash then loses.
  auto receiptInTask = [&](const ReceiptType& type) {
    cli.afterStanzaCommit(ctx, [self, ctx, id = info.ID, type] {
      self->goJoined([self, ctx, id, type] {
        if (auto st = self->SendProtocolMessageReceipt(ctx, id, type); !st && self->endedByOwnStop(st.error())) {
          self->Log->Debugf("Acknowledgement for protocol message %s not sent, the client stopped: %v", id, st.error());
        } else if (!st) {
          self->Log->Warnf("Failed to send acknowledgement for protocol message %s: %v", id, st.error());
        }
      });
    });
  };
  // A notice that could not be kept for the worker fails the message: no receipt of either kind,
  // so the phone sends it again instead of the chunk being lost to a restart.
  bool kept = true;
  if (pm.has_historysyncnotification()) {
    if (!cli.ManualHistorySyncDownload) {
      auto notice = std::make_shared<const WAWebProtobufsE2E::HistorySyncNotification>(pm.historysyncnotification());
      kept = cli.queueHistorySyncNotification(ctx, notice).has_value();
    }
    if (kept && !(cli.ManualHistorySyncDownload && cli.DisableManualHistorySyncReceipt)) receiptInTask(ReceiptTypeHistorySync);
  }
  if (pm.has_lidmigrationmappingsyncmessage()) storeLIDSyncMessage(cli, ctx, pm.lidmigrationmappingsyncmessage().encodedmappingpayload());
  if (info.Sender.Device == 0 && pm.has_peerdataoperationrequestresponsemessage()) {
    const auto& resp = pm.peerdataoperationrequestresponsemessage();
    switch (resp.peerdataoperationrequesttype()) {
      case 4:  // PLACEHOLDER_MESSAGE_RESEND
        ok = handlePlaceholderResendResponse(cli, resp);
        break;
      case 8: {  // COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY: only ever from the own primary device
        // Applying a whole snapshot is long and announces its result to other threads, which
        // must find it committed: not inside a receive batch, but alone after it.
        if (DeferFromReceiveBatch()) return false;
        std::vector<const PeerDataOperationResult*> results;
        for (const auto& r : resp.peerdataoperationresult()) results.push_back(&r);
        ok = handleAppStateRecovery(cli, ctx, resp.stanzaid(), results);
        break;
      }
      default:
        break;
    }
  }
  if (pm.has_appstatesynckeyshare()) {
    auto share = std::make_shared<const WAWebProtobufsE2E::AppStateSyncKeyShare>(pm.appstatesynckeyshare());
    Context bg = ctx.withoutCancel();
    self->goJoined([self, bg, share] { handleAppStateSyncKeyShare(*self, bg, *share); });
  }
  if (info.Category == "peer") receiptInTask(ReceiptTypePeerMsg);
  return ok && kept;
}

// False when the message must not be acknowledged.
bool processProtocolParts(Client& cli, const Context& ctx, const MessageInfo& info, const Message& msg) {
  storeMessageSecret(cli, ctx, info, msg);
  const Message& m = msg.has_devicesentmessage() && msg.devicesentmessage().has_message() ? msg.devicesentmessage().message() : msg;
  if (m.has_senderkeydistributionmessage()) {
    const auto& skdm = m.senderkeydistributionmessage();
    if (info.IsGroup) {
      JID sender = info.Sender;
      if (sender.Server == DefaultUserServer && info.SenderAlt.Server == HiddenUserServer) sender = info.SenderAlt;
      handleSenderKeyDistributionMessage(cli, ctx, info.Chat, groupSenderKeyAddress(ctx, sender),
                                         pv::view(skdm.axolotlsenderkeydistributionmessage()));
    } else {
      cli.Log->Warnf("Got sender key distribution message in non-group chat %s from %s (skdm group ID %s)", info.Chat.toString(),
                     info.Sender.toString(), skdm.groupid());
    }
  }
  if (m.has_protocolmessage()) return handleProtocolMessage(cli, ctx, info, m);
  return true;
}

}  // namespace

bool Client::handleDecryptedMessage(const Context& ctx, const MessageInfo& info, std::shared_ptr<Message> msg, int64_t retryCount) {
  if (!processProtocolParts(*this, ctx, info, *msg)) return true;
  auto evt = std::make_shared<events::Message>();
  evt->Info = info;
  evt->RawMessage = std::move(msg);
  evt->RetryCount = retryCount;
  evt->unwrapRaw();
  return dispatchEvent(evt);
}

pv::Status Client::SendProtocolMessageReceipt(const Context& ctx, const std::string& id, const ReceiptType& msgType) {
  if (id.empty()) return {};
  JID to = store::GetJID(Store.get()).ToNonAD();
  return sendNode(ctx, Node{"receipt", AttrMap{{"id", id}, {"type", msgType.value}, {"to", to}}, {}});
}

}  // namespace tandri
