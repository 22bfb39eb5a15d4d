// History sync: the queue of history-sync notifications, its single worker, the download and
// decoding of each blob (DownloadHistorySync), and the protocol state the client keeps from it
// (NCT salt, phone-number/LID pairs, push names, message secrets, privacy tokens, the chat
// database's LID migration time, the companion meta nonce).
//
// Nothing pointed to by a notification is lost to a restart or a failure: a notification is put
// in the device's pending store before it is queued (so the message that carried it is
// acknowledged only after that), and deleted only once its HistorySync event was handled. A
// download, inflate or decode failure, or a failing event handler, counts one attempt and tries
// again after historySyncRetryDelay, up to historySyncMaxAttempts; the server's blob is deleted
// only after a handled event. ResumeHistorySync (run after each login) queues what the store
// still holds. An inflated blob larger than historySyncMaxInflated is refused.
//
// One worker at most: historySyncHandlerStarted is changed only by store and compare-and-set;
// the worker ends after historySyncIdle without a notification (or when BackgroundEventCtx
// ends) and restarts itself when a notification arrived while it was stopping.
#include "common/format.hpp"
#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/types/protocol_constants.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/task.hpp"
#include "tandri/util/timer.hpp"
#include "tandri/proto/runtime.hpp"

#include <zlib.h>

#include <exception>
#include <mutex>

namespace tandri {

namespace {

using WAWebProtobufsE2E::HistorySyncNotification;
using WAWebProtobufsHistorySync::HistorySync;

constexpr const char* kHistoryMediaType = "WhatsApp History Keys";

const char* syncTypeName(int t) {
  switch (t) {
    case 0: return "INITIAL_BOOTSTRAP";
    case 1: return "INITIAL_STATUS_V3";
    case 2: return "FULL";
    case 3: return "RECENT";
    case 4: return "PUSH_NAME";
    case 5: return "NON_BLOCKING_DATA";
    case 6: return "ON_DEMAND";
    case 9: return "RECENT_CONVERSATIONS_ON_DEMAND";
    default: return "UNKNOWN";
  }
}

// RFC 1950 stream without preset dictionary, inflated into at most `limit` bytes. Header
// problems are "failed to prepare to decompress", everything later "failed to decompress".
pv::Result<pv::Bytes> inflateBounded(pv::ByteView data, size_t limit) {
  if (data.size() < 2) {
    return pv::fail(pv::errorf("failed to prepare to decompress: %w", pv::Error::make(data.empty() ? "EOF" : "unexpected EOF")));
  }
  const unsigned cmf = data[0], flg = data[1];
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0) {
    return pv::fail(pv::errorf("failed to prepare to decompress: %w", pv::Error::make("zlib: invalid header")));
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return pv::fail(pv::errorf("failed to prepare to decompress: %w", pv::Error::make("zlib: out of memory")));
  pv::Bytes out;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  pv::Error err;
  int rc = Z_OK;
  uint8_t chunk[64 * 1024];
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      err = pv::Error::make(rc == Z_BUF_ERROR ? "unexpected EOF" : pv::format("zlib: %s", zs.msg ? zs.msg : "invalid data"));
      break;
    }
    size_t got = sizeof chunk - zs.avail_out;
    if (out.size() + got > limit) {
      err = pv::Error::make(pv::format("inflated history sync blob exceeds %d bytes", limit));
      break;
    }
    out.insert(out.end(), chunk, chunk + got);
  }
  inflateEnd(&zs);
  if (err) return pv::fail(pv::errorf("failed to decompress: %w", err));
  return out;
}

pv::Bytes pendingKey(pv::ByteView encoded) {
  auto d = sha256(encoded);
  return pv::Bytes(d.begin(), d.end());
}

void storeHistoricalPNLIDMappings(Client& cli, const Context& ctx, const HistorySync& hs) {
  std::vector<store::LIDMapping> pairs;
  for (const auto& m : hs.phonenumbertolidmappings()) {
    auto pn = ParseJID(m.pnjid());
    if (!pn) {
      cli.Log->Errorf("Failed to parse phone number from history sync (pn_jid: %s, lid_jid: %s): %v", m.pnjid(), m.lidjid(),
                      pn.error());
      continue;
    }
    if (pn->Server == LegacyUserServer) pn->Server = std::string(DefaultUserServer);
    auto lid = ParseJID(m.lidjid());
    if (!lid) {
      cli.Log->Errorf("Failed to parse LID from history sync (pn_jid: %s, lid_jid: %s): %v", m.pnjid(), m.lidjid(),
                      lid.error());
      continue;
    }
    pairs.push_back({*lid, *pn});
  }
  if (auto st = cli.Store->LIDs->PutManyLIDMappings(ctx, pairs); !st) {
    cli.Log->Errorf("Failed to store phone number to LID mappings from history sync (pair_count: %d): %v", pairs.size(),
                    st.error());
  } else {
    cli.Log->Debugf("Stored PN-LID mappings from history sync (pair_count: %d)", pairs.size());
  }
}

void storeHistoricalMessageSecrets(Client& cli, const Context& ctx, const HistorySync& hs) {
  if (!cli.Store->ID) return;
  const JID own = cli.Store->ID->ToNonAD();
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  auto unix = [](uint64_t s) { return TimePoint{} + std::chrono::seconds(static_cast<int64_t>(s)); };
  for (const auto& conv : hs.conversations()) {
    JID chat;
    (void)parseJIDInto(conv.id(), chat);
    if (chat.Server.empty()) continue;
    std::optional<JID> owner;
    if (chat.Server == HiddenUserServer) {
      owner = chat;
    } else if (chat.Server == DefaultUserServer) {
      auto lid = cli.Store->LIDs->GetLIDForPN(ctx, chat);
      owner = (lid && !lid->isEmpty()) ? *lid : chat;
    }
    if (owner && conv.has_tctoken()) {
      pv::Bytes token(conv.tctoken().begin(), conv.tctoken().end());
      tokens.push_back({*owner, std::move(token), unix(conv.tctokentimestamp()), unix(conv.tctokensendertimestamp())});
    }
    for (const auto& hm : conv.messages()) {
      const auto& wmi = hm.message();
      if (!wmi.has_messagesecret()) continue;
      JID sender;
      if (wmi.key().fromme()) {
        sender = own;
      } else if (chat.Server == DefaultUserServer || chat.Server == HiddenUserServer) {
        sender = chat;
      } else if (!wmi.key().participant().empty()) {
        (void)parseJIDInto(wmi.key().participant(), sender);
      } else if (!wmi.participant().empty()) {
        (void)parseJIDInto(wmi.participant(), sender);
      }
      if (sender.Server.empty() || wmi.key().id().empty()) continue;
      const auto& s = wmi.messagesecret();
      secrets.push_back({chat, sender, wmi.key().id(), pv::Bytes(s.begin(), s.end())});
    }
  }
  // All of one kind in one store call, logged as "Storing %d <what> in history sync" and
  // "Failed to store <what> in history sync: %v" / "Stored %d <what> from history sync".
  auto storeAll = [&](const char* what, const auto& items, auto put) {
    if (items.empty()) return;
    cli.Log->Debugf(pv::format("Storing %%d %s in history sync", what), items.size());
    if (pv::Status st = put(items); !st) {
      cli.Log->Errorf(pv::format("Failed to store %s in history sync: %%v", what), st.error());
    } else {
      cli.Log->Infof(pv::format("Stored %%d %s from history sync", what), items.size());
    }
  };
  storeAll("message secret keys", secrets, [&](const auto& v) { return cli.Store->MsgSecrets->PutMessageSecrets(ctx, v); });
  storeAll("privacy tokens", tokens, [&](const auto& v) { return cli.Store->PrivacyTokens->PutPrivacyTokens(ctx, v); });
}

void storeGlobalSettings(Client& cli, const Context& ctx, const WAWebProtobufsHistorySync::GlobalSettings& gs) {
  if (cli.Store->LIDMigrationTimestamp != 0) return;
  if (!gs.has_chatdblidmigrationtimestamp() || gs.chatdblidmigrationtimestamp() <= 0) return;
  const int64_t ts = gs.chatdblidmigrationtimestamp();
  cli.Store->LIDMigrationTimestamp = ts;
  if (auto st = cli.Store->Save(ctx); !st) {
    cli.Log->Errorf("Failed to save chat DB LID migration timestamp (lid_migration_timestamp: %d): %v", ts, st.error());
  } else {
    cli.Log->Debugf("Saved chat DB LID migration timestamp (lid_migration_timestamp: %d)", ts);
  }
}

void storeCompanionMetaNonce(Client& cli, const Context& ctx, const std::string& nonce) {
  if (nonce.empty() || nonce == cli.Store->CompanionMetaNonce) return;
  cli.Store->CompanionMetaNonce = nonce;
  if (auto st = cli.Store->Save(ctx); !st) {
    cli.Log->Errorf("Failed to save companion meta nonce: %v", st.error());
  } else {
    cli.Log->Debugf("Saved companion meta nonce");
  }
}

// The storage of consecutive chunks runs in tasks of their own; one at a time, because two of
// them may set and save the same device fields.
std::mutex historyStorageMu;

}  // namespace

void Client::storeHistorySync(const Context& ctx, const HistorySync& hs) {
  std::lock_guard l(historyStorageMu);
  if (!hs.nctsalt().empty()) {
    if (Seams.storeNCTSalt) {
      Seams.storeNCTSalt(ctx, pv::view(hs.nctsalt()));
    } else if (auto st = Store->NCTSalt->PutNCTSalt(ctx, pv::view(hs.nctsalt())); !st) {
      Log->Warnf("Failed to store NCT salt from history sync: %v", st.error());
    }
  }
  if (hs.phonenumbertolidmappings_size() > 0) storeHistoricalPNLIDMappings(*this, ctx, hs);
  if (hs.synctype() == HistorySync::PUSH_NAME) {
    handleHistoricalPushNames(ctx, hs);
  } else if (hs.conversations_size() > 0) {
    storeHistoricalMessageSecrets(*this, ctx, hs);
  }
  if (hs.has_globalsettings()) storeGlobalSettings(*this, ctx, hs.globalsettings());
  if (hs.has_companionmetanonce()) storeCompanionMetaNonce(*this, ctx, hs.companionmetanonce());
}

pv::Result<std::shared_ptr<HistorySync>> Client::DownloadHistorySync(const Context& ctx, const HistorySyncNotification& notif,
                                                                     bool synchronousStorage) {
  pv::Bytes compressed;
  if (notif.has_initialhistbootstrapinlinepayload()) {
    const auto& p = notif.initialhistbootstrapinlinepayload();
    compressed.assign(p.begin(), p.end());
  } else if (!Seams.downloadHistory) {
    return pv::fail(pv::errorf("failed to download: %w", pv::Error::make("media download is not available")));
  } else {
    auto data = Seams.downloadHistory(ctx, notif);
    if (!data) return pv::fail(pv::errorf("failed to download: %w", data.error()));
    compressed = std::move(*data);
  }
  auto raw = inflateBounded(compressed, settings_.historySyncMaxInflated);
  if (!raw) return pv::fail(raw.error());
  auto hs = std::make_shared<HistorySync>();
  if (auto st = proto::decode(pv::ByteView(raw->data(), raw->size()), *hs); !st) {
    return pv::fail(pv::errorf("failed to unmarshal: %w", st.error()));
  }
  Log->Debugf("Received history sync (type %s, chunk %d, progress %d)", syncTypeName(hs->synctype()), hs->chunkorder(),
              hs->progress());
  if (synchronousStorage) {
    storeHistorySync(ctx, *hs);
  } else {
    goJoined([self = shared_from_this(), ctx = ctx.withoutCancel(), hs] { self->storeHistorySync(ctx, *hs); });
  }
  return hs;
}

void Client::queueHistorySyncNotification(const Context& ctx, const std::shared_ptr<const HistorySyncNotification>& notif) {
  // The record has no required field, so encoding cannot fail; if it did, the notification is
  // still handled now, only not kept for a restart.
  auto encoded = proto::encode(*notif);
  if (!encoded) Log->Errorf("Failed to encode history sync notification: %v", encoded.error());
  const pv::Bytes bytes = encoded ? std::move(*encoded) : pv::Bytes{};
  queuedHistorySync item{notif, pendingKey(bytes)};
  if (Store->PendingHistory && encoded) {
    if (auto st = Store->PendingHistory->PutPendingHistorySync(ctx, item.key, bytes); !st) {
      Log->Errorf("Failed to keep history sync notification for later: %v", st.error());
    }
  }
  enqueueHistorySync(ctx, std::move(item));
}

void Client::ResumeHistorySync(const Context& ctx) {
  if (!Store->PendingHistory) return;
  auto pending = Store->PendingHistory->GetPendingHistorySyncs(ctx);
  if (!pending) {
    Log->Errorf("Failed to read pending history sync notifications: %v", pending.error());
    return;
  }
  for (auto& p : *pending) {
    auto notif = std::make_shared<HistorySyncNotification>();
    if (!proto::decode(pv::ByteView(p.notification.data(), p.notification.size()), *notif)) {
      Log->Errorf("Dropping unreadable pending history sync notification");
      (void)Store->PendingHistory->DeletePendingHistorySync(ctx, p.key);
      continue;
    }
    enqueueHistorySync(ctx, {std::move(notif), std::move(p.key)});
  }
}

void Client::enqueueHistorySync(const Context& ctx, queuedHistorySync item) {
  {
    std::lock_guard l(historyPendingMu_);
    std::string k(item.key.begin(), item.key.end());
    if (!historyQueued_.insert(k).second) return;  // already waiting or being handled
  }
  if (auto st = historySyncNotifications.send(ctx, item); !st) {
    std::lock_guard l(historyPendingMu_);
    historyQueued_.erase(std::string(item.key.begin(), item.key.end()));
    Log->Warnf("History sync notification not queued: %v", st.error());
    return;
  }
  bool expected = false;
  if (historySyncHandlerStarted.compare_exchange_strong(expected, true)) startHistorySyncWorker();
}

void Client::startHistorySyncWorker() {
  goJoined([self = shared_from_this()] { self->handleHistorySyncNotificationLoop(); });
}

void Client::finishHistorySync(const Context& ctx, const queuedHistorySync& item, bool handled) {
  auto* pendingStore = Store->PendingHistory.get();
  bool retry = false;
  if (handled) {
    if (pendingStore) {
      if (auto st = pendingStore->DeletePendingHistorySync(ctx, item.key); !st) {
        Log->Warnf("Failed to forget handled history sync notification: %v", st.error());
      }
    }
    Log->Debugf("History sync notification handled");
  } else if (pendingStore) {
    // A store that cannot count is asked again later; an entry it does not hold (0) cannot be
    // tried again after a restart either, so it is given up like one out of attempts.
    auto attempts = pendingStore->NoteHistorySyncAttempt(ctx, item.key);
    if (!attempts) Log->Warnf("Failed to count history sync attempt: %v", attempts.error());
    if (!attempts || (*attempts > 0 && *attempts < settings_.historySyncMaxAttempts)) {
      retry = true;
    } else {
      (void)pendingStore->DeletePendingHistorySync(ctx, item.key);
      Log->Errorf("Giving up history sync notification after %d attempts", *attempts);
    }
  }
  {
    std::lock_guard l(historyPendingMu_);
    historyQueued_.erase(std::string(item.key.begin(), item.key.end()));
  }
  if (!retry) return;
  Log->Debugf("Trying the history sync notification again in %d ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(settings_.historySyncRetryDelay).count());
  std::weak_ptr<Client> weak = weak_from_this();
  clock_.schedule(clock_.now() + settings_.historySyncRetryDelay, [weak, item] {
    tandri::goJoined([weak, item] {  // holds the client weakly; what it starts is the client's
      if (auto self = weak.lock()) self->enqueueHistorySync(self->BackgroundEventCtx, item);
    });
  });
}

void Client::handleHistorySyncNotificationLoop() {
  const Context ctx = BackgroundEventCtx;
  try {
    for (;;) {
      std::optional<queuedHistorySync> item;
      Timer idle(clock_, settings_.historySyncIdle);
      Select sel;
      int got = sel.recv(historySyncNotifications, &item);
      sel.signal(idle.signal());
      sel.done(ctx);
      if (sel.wait() != got || !item) break;
      auto hs = DownloadHistorySync(ctx, *item->notif, false);
      if (!hs) {
        Log->Errorf("Failed to download history sync: %v", hs.error());
        finishHistorySync(ctx, *item, false);
        continue;
      }
      auto evt = std::make_shared<events::HistorySync>();
      evt->Data = *hs;
      evt->Notification = item->notif;
      if (dispatchEvent(evt)) {
        Log->Warnf("History sync event handler failed, keeping the notification to try again");
        finishHistorySync(ctx, *item, false);
        continue;
      }
      const auto& n = *item->notif;
      if (!n.directpath().empty() && Seams.deleteMedia) {
        if (auto st = Seams.deleteMedia(ctx, kHistoryMediaType, n.directpath(), pv::view(n.fileencsha256()), n.enchandle());
            !st) {
          Log->Warnf("Failed to delete history sync media from server: %v", st.error());
        }
      }
      finishHistorySync(ctx, *item, true);
    }
  } catch (const std::exception& e) {
    Log->Errorf("History sync handler panicked: %v\n%s", e.what(), "(no stack)");
  }
  historySyncHandlerStarted = false;
  bool expected = false;
  if (historySyncNotifications.size() > 0 && historySyncHandlerStarted.compare_exchange_strong(expected, true)) {
    Log->Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
    startHistorySyncWorker();
  }
}

}  // namespace tandri
