// History sync: the queue of history-sync notifications, its single worker, the download and
// decoding of each blob (DownloadHistorySync), and the protocol state the client keeps from it
// (NCT salt, phone-number/LID pairs, push names, message secrets, privacy tokens, the chat
// database's LID migration time, the companion meta nonce).
//
// Nothing pointed to by a notification is lost to a restart or a failure: a notification is put
// in the device's pending store before it is queued (so the message that carried it is
// acknowledged only after that; when the store refuses it, the message fails and the phone sends
// it again), and deleted only once its HistorySync event was handled. A download, inflate or
// decode failure, or a failing event handler, counts one attempt and tries again after
// historySyncRetryDelay, up to historySyncMaxAttempts (counted in memory while the store cannot
// count them), after which HistorySyncGivenUp tells the program; the server's blob is deleted
// only after a handled event. ResumeHistorySync (run after each login) queues what the store
// still holds. An inflated blob larger than historySyncMaxInflated is refused.
//
// Memory: a blob is never inflated whole. The worker reads it once to check it (HistoryBlob::scan),
// and the storage of what the client needs and the event's handlers read its conversations one
// at a time again (the event carries the blob, its Data the record without conversations). Only
// the public DownloadHistorySync, for applications that download by themselves, builds the whole
// record, still without an inflated copy of the blob beside it.
//
// One worker at most: historySyncHandlerStarted is changed only by store and compare-and-set;
// the worker ends after historySyncIdle without a notification (or when BackgroundEventCtx
// ends) and restarts itself when a notification arrived while it was stopping.
#include "common/format.hpp"
#include "tandri/client.hpp"
#include "tandri/history_blob.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/types/protocol_constants.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/task.hpp"
#include "tandri/util/timer.hpp"
#include "tandri/util/unix_time.hpp"
#include "tandri/proto/runtime.hpp"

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

// The secrets and tokens of every conversation, stored in pieces of kSecretBatch (so a chunk of
// many conversations is not gathered whole), each piece of one kind in one store call.
constexpr size_t kSecretBatch = 4096;

void storeHistoricalMessageSecrets(Client& cli, const Context& ctx, const events::HistorySync& chunk) {
  if (!cli.Store->ID) return;
  const JID own = cli.Store->ID->ToNonAD();
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  auto unix = [](uint64_t s) { return unixTime(s, kSecond); };
  // One piece of one kind in one store call, logged as "Storing %d <what> in history sync" and
  // "Failed to store <what> in history sync: %v" / "Stored %d <what> from history sync".
  auto storeAll = [&](const char* what, auto& items, auto put) {
    if (items.empty()) return;
    cli.Log->Debugf(pv::format("Storing %%d %s in history sync", what), items.size());
    if (pv::Status st = put(items); !st) {
      cli.Log->Errorf(pv::format("Failed to store %s in history sync: %%v", what), st.error());
    } else {
      cli.Log->Infof(pv::format("Stored %%d %s from history sync", what), items.size());
    }
    items.clear();
  };
  auto putSecrets = [&](const auto& v) { return cli.Store->MsgSecrets->PutMessageSecrets(ctx, v); };
  auto putTokens = [&](const auto& v) { return cli.Store->PrivacyTokens->PutPrivacyTokens(ctx, v); };
  auto each = [&](const WAWebProtobufsHistorySync::Conversation& conv) -> pv::Status {
    JID chat;
    (void)parseJIDInto(conv.id(), chat);
    if (chat.Server.empty()) return {};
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
    if (secrets.size() >= kSecretBatch) storeAll("message secret keys", secrets, putSecrets);
    if (tokens.size() >= kSecretBatch) storeAll("privacy tokens", tokens, putTokens);
    return {};
  };
  // The blob was read whole once before storage began, so a pass fails only as the blob did.
  if (auto st = forEachConversation(chunk, each); !st) {
    cli.Log->Errorf("Failed to read history sync conversations: %v", st.error());
  }
  storeAll("message secret keys", secrets, putSecrets);
  storeAll("privacy tokens", tokens, putTokens);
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

void Client::storeHistorySync(const Context& ctx, const events::HistorySync& chunk) {
  std::lock_guard l(historyStorageMu);
  const HistorySync& hs = *chunk.Data;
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
  } else if (chunk.Blob || hs.conversations_size() > 0) {
    storeHistoricalMessageSecrets(*this, ctx, chunk);
  }
  if (hs.has_globalsettings()) storeGlobalSettings(*this, ctx, hs.globalsettings());
  if (hs.has_companionmetanonce()) storeCompanionMetaNonce(*this, ctx, hs.companionmetanonce());
}

pv::Result<std::shared_ptr<const HistoryBlob>> Client::downloadHistoryBlob(const Context& ctx,
                                                                         const HistorySyncNotification& notif) {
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
  return std::make_shared<const HistoryBlob>(std::move(compressed), settings_.historySyncMaxInflated);
}

void Client::receivedHistorySync(const Context& ctx, const std::shared_ptr<const events::HistorySync>& chunk,
                                 bool synchronousStorage) {
  const HistorySync& hs = *chunk->Data;
  Log->Debugf("Received history sync (type %s, chunk %d, progress %d)", syncTypeName(hs.synctype()), hs.chunkorder(),
              hs.progress());
  if (synchronousStorage) {
    storeHistorySync(ctx, *chunk);
  } else {
    goJoined([self = shared_from_this(), ctx = ctx.withoutCancel(), chunk] { self->storeHistorySync(ctx, *chunk); });
  }
}

pv::Result<std::shared_ptr<HistorySync>> Client::DownloadHistorySync(const Context& ctx, const HistorySyncNotification& notif,
                                                                     bool synchronousStorage) {
  auto blob = downloadHistoryBlob(ctx, notif);
  if (!blob) return pv::fail(blob.error());
  auto hs = (*blob)->decodeAll();
  if (!hs) return pv::fail(hs.error());
  auto chunk = std::make_shared<events::HistorySync>();
  chunk->Data = *hs;
  receivedHistorySync(ctx, chunk, synchronousStorage);
  return *hs;
}

pv::Status Client::queueHistorySyncNotification(const Context& ctx,
                                                const std::shared_ptr<const HistorySyncNotification>& notif) {
  auto encoded = proto::encode(*notif);
  if (!encoded) {
    Log->Errorf("Failed to encode history sync notification: %v", encoded.error());
    return pv::fail(encoded.error());
  }
  queuedHistorySync item{notif, pendingKey(*encoded)};
  if (Store->PendingHistory) {
    if (auto st = Store->PendingHistory->PutPendingHistorySync(ctx, item.key, *encoded); !st) {
      Log->Errorf("Failed to keep history sync notification, leaving its message unacknowledged: %v", st.error());
      return st;
    }
  }
  // In a receive batch the worker gets the notice once its row is committed: it could not delete
  // the row before, and waiting here for room on its queue would hold the write lock that the
  // worker may be waiting for.
  afterStanzaCommit(ctx, [self = shared_from_this(), ctx, item = std::move(item)]() mutable {
    self->enqueueHistorySync(ctx, std::move(item));
  });
  return {};
}

void Client::ResumeHistorySync(const Context& ctx) {
  if (!Store->PendingHistory) return;
  auto pending = Store->PendingHistory->GetPendingHistorySyncs(ctx);
  if (!pending) {
    if (endedByOwnStop(pending.error())) {
      Log->Debugf("Reading pending history sync notifications stopped with the client: %v", pending.error());
    } else {
      Log->Errorf("Failed to read pending history sync notifications: %v", pending.error());
    }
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
  bool givenUp = !handled && !pendingStore;
  if (handled) {
    if (pendingStore) {
      if (auto st = pendingStore->DeletePendingHistorySync(ctx, item.key); !st && endedByOwnStop(st.error())) {
        // Kept: the next run finds it again and handles it once more, as after a crash.
        Log->Debugf("Handled history sync notification kept, the client stopped: %v", st.error());
      } else if (!st) {
        Log->Warnf("Failed to forget handled history sync notification: %v", st.error());
      }
    }
    Log->Debugf("History sync notification handled");
  } else if (pendingStore) {
    // An entry the store does not hold (0) cannot be tried again after a restart either, so it
    // is given up like one out of attempts. A store that cannot count is asked again later, up
    // to the same number of attempts counted here; then the entry is left in the store for the
    // next login's resume, and nothing of this process tries it again.
    auto attempts = pendingStore->NoteHistorySyncAttempt(ctx, item.key);
    if (!attempts) {
      Log->Warnf("Failed to count history sync attempt: %v", attempts.error());
      int uncounted;
      {
        std::lock_guard l(historyPendingMu_);
        uncounted = ++historyUncounted_[std::string(item.key.begin(), item.key.end())];
      }
      if (uncounted < settings_.historySyncMaxAttempts) {
        retry = true;
      } else {
        Log->Errorf("Leaving history sync notification for the next login after %d attempts that could not be counted",
                    uncounted);
      }
    } else if (*attempts > 0 && *attempts < settings_.historySyncMaxAttempts) {
      retry = true;
    } else {
      (void)pendingStore->DeletePendingHistorySync(ctx, item.key);
      Log->Errorf("Giving up history sync notification after %d attempts", *attempts);
      givenUp = true;
    }
  }
  if (givenUp && HistorySyncGivenUp) HistorySyncGivenUp(ctx, *item.notif);
  {
    std::lock_guard l(historyPendingMu_);
    const std::string k(item.key.begin(), item.key.end());
    historyQueued_.erase(k);
    if (!retry) historyUncounted_.erase(k);
  }
  if (!retry) return;
  Log->Debugf("Trying the history sync notification again in %d ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(settings_.historySyncRetryDelay).count());
  // The pause is one of the client's tasks, which a stop ends at once: a retry left on the clock
  // alone would queue the notification, and start a worker, after Shutdown had returned. A
  // notification dropped so stays in the pending store for the next login.
  goJoined([self = shared_from_this(), item] {
    Timer pause(self->clock_, self->settings_.historySyncRetryDelay);
    Select sel;
    const int due = sel.signal(pause.signal());
    sel.done(self->BackgroundEventCtx);
    if (sel.wait() == due) self->enqueueHistorySync(self->BackgroundEventCtx, item);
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
      // The blob is read whole once here (so a broken one fails before anything of it is
      // stored or handed out); storage and the event's handlers then read its conversations
      // one at a time, never all of them at once.
      auto blob = downloadHistoryBlob(ctx, *item->notif);
      auto header = blob ? (*blob)->scan() : pv::Result<std::shared_ptr<HistorySync>>(pv::fail(blob.error()));
      if (!header) {
        Log->Errorf("Failed to download history sync: %v", header.error());
        finishHistorySync(ctx, *item, false);
        continue;
      }
      auto evt = std::make_shared<events::HistorySync>();
      evt->Data = *header;
      evt->Notification = item->notif;
      evt->Blob = *blob;
      receivedHistorySync(ctx, evt, false);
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
