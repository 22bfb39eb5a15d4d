// The server's connection stanzas: "stream:error", "ib", "failure" and "success", the work after
// a login (pre-key upkeep, leaving passive mode, Connected), and SetPassive.
//
// Events about the end of the connection are dispatched from new tasks, so the handler queue does
// not wait for program handlers that may call Disconnect or Connect; ManualLoginReconnect and the
// offline-sync events are dispatched in place and keep their order among the stanzas.
#include "tandri/client.hpp"

#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/util/task.hpp"
#include "tandri/util/unix_time.hpp"

namespace tandri {

namespace {

std::string textAttr(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  return s ? *s : std::string();
}

int64_t intAttr(const Node& n, std::string_view key) {
  auto ag = n.AttrGetter();
  return ag.OptionalInt(key);
}

constexpr int MinPreKeyCount = 5;

}  // namespace

// Called with socketLock_ held for reading, so a reconnect waits for the new token.
void Client::refreshCAT(const Context& ctx) {
  if (auto st = RefreshCAT(ctx); !st) {
    Log->Errorf("Failed to refresh CAT: %v", st.error());
    expectDisconnect();
    auto evt = std::make_shared<events::CATRefreshError>();
    evt->Error = st.error();
    dispatchInTask(std::move(evt));
  }
}

void Client::handleStreamError(const Context& ctx, const NodeRef& node) {
  isLoggedIn_ = false;
  clearResponseWaiters(node);
  std::string code = textAttr(*node, "code");
  auto [conflict, found] = node->GetOptionalChildByTag({"conflict"});
  std::string conflictType = textAttr(found ? *conflict : *node, "type");

  if (code == "515" && DisableLoginAutoReconnect) {
    Log->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
    (void)dispatchEvent(std::make_shared<events::ManualLoginReconnect>());
  } else if (code == "515") {
    Log->Infof("Got 515 code, reconnecting...");
    // Joined: the dial sets up TLS, which must not run while the process exits.
    goJoined([self = shared_from_this(), ctx] {
      self->Disconnect();
      if (auto st = self->connect(ctx); !st) {
        self->Log->Logf(self->failureLevel(st.error(), Logger::Level::Error), "Failed to reconnect after 515 code: %v",
                        st.error());
      }
    });
  } else if (code == "401" && conflictType == "device_removed") {
    expectDisconnect();
    Log->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    auto evt = std::make_shared<events::LoggedOut>();
    evt->OnConnect = false;
    evt->Reason = events::ConnectFailureLoggedOut;
    dispatchInTask(std::move(evt));
    if (auto st = Store->Delete(ctx); !st) Log->Warnf("Failed to delete store after device_removed error: %v", st.error());
  } else if (conflictType == "replaced") {
    expectDisconnect();
    Log->Infof("Got replaced stream error, sending StreamReplaced event");
    dispatchInTask(std::make_shared<events::StreamReplaced>());
  } else if (code == "503") {
    Log->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if (RefreshCAT && (code == "414" || code == "413")) {
    Log->Infof("Got %s stream error, refreshing CAT before reconnecting...", code);
    std::shared_lock l(socketLock_);
    refreshCAT(ctx);
  } else {
    Log->Errorf("Unknown stream error: %s", logText(*node));
    auto evt = std::make_shared<events::StreamError>();
    evt->Code = code;
    evt->Raw = node;
    dispatchInTask(std::move(evt));
  }
}

void Client::handleIB(const Context&, const NodeRef& node) {
  for (const Node& child : node->GetChildren()) {
    if (child.Tag == "offline") {
      auto evt = std::make_shared<events::OfflineSyncCompleted>();
      evt->Count = intAttr(child, "count");
      (void)dispatchEvent(evt);
    } else if (child.Tag == "offline_preview") {
      auto evt = std::make_shared<events::OfflineSyncPreview>();
      evt->Total = intAttr(child, "count");
      evt->AppDataChanges = intAttr(child, "appdata");
      evt->Messages = intAttr(child, "message");
      evt->Notifications = intAttr(child, "notification");
      evt->Receipts = intAttr(child, "receipt");
      (void)dispatchEvent(evt);
    } else if (child.Tag == "downgrade_webclient") {
      dispatchInTask(std::make_shared<events::QRScannedWithoutMultidevice>());
    }
  }
}

void Client::handleConnectFailure(const Context& ctx, const NodeRef& node) {
  auto ag = node->AttrGetter();
  events::ConnectFailureReason reason{ag.OptionalInt("reason")};
  std::string message = ag.OptionalString("message");
  const int64_t r = reason.Code;
  const bool catFailure = r == 413 || r == 414;
  std::shared_lock<std::shared_mutex> catLock;
  if (catFailure) {
    catLock = std::shared_lock(socketLock_);
  } else if (r != 500 && r != 503) {
    expectDisconnect();
  }
  if (r == 403) {
    Log->Debugf("Message for 403 connect failure: %s / %s", ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }
  if (reason.IsLoggedOut()) {
    Log->Infof("Got %s connect failure, sending LoggedOut event and deleting session", reason.toString());
    auto evt = std::make_shared<events::LoggedOut>();
    evt->OnConnect = true;
    evt->Reason = reason;
    dispatchInTask(std::move(evt));
    if (auto st = Store->Delete(ctx); !st) Log->Warnf("Failed to delete store after %d failure: %v", r, st.error());
  } else if (r == 402) {
    Log->Warnf("Temporary ban connect failure: %s", logText(*node));
    auto evt = std::make_shared<events::TemporaryBan>();
    evt->Code = events::TempBanReason{ag.OptionalInt("code")};
    evt->Expire = saturatingDuration(ag.OptionalInt("expire"), kSecond);
    dispatchInTask(std::move(evt));
  } else if (r == 405) {
    Log->Errorf("Client outdated (405) connect failure (client version: %s)", store::waVersion().String());
    dispatchInTask(std::make_shared<events::ClientOutdated>());
  } else if (catFailure && RefreshCAT) {
    Log->Infof("Got %d/%s connect failure, refreshing CAT before reconnecting...", r, message);
    refreshCAT(ctx);
  } else if (catFailure || r == 500 || r == 503) {
    Log->Warnf("Got %d/%s connect failure, assuming automatic reconnect will handle it", r, message);
  } else {
    Log->Warnf("Unknown connect failure: %s", logText(*node));
    auto evt = std::make_shared<events::ConnectFailure>();
    evt->Reason = reason;
    evt->Message = message;
    evt->Raw = node;
    dispatchInTask(std::move(evt));
  }
}

void Client::handleConnectSuccess(const Context& ctx, const NodeRef& node) {
  if (!paired_) {
    Log->Warnf("Received connect success without pairing, ignoring");
    return;
  }
  Log->Infof("Successfully authenticated");
  TimePoint now = clock_.now();
  {
    std::lock_guard l(miscMu_);
    lastSuccessfulConnect_ = now;
  }
  autoReconnectErrors_ = 0;

  // Logged in is published last: whoever sees it (a send right at login, WaitForConnection)
  // must find the own LID, its pair and the server time offset of this login already in place.
  auto ag = node->AttrGetter();
  JID lid = ag.OptionalJIDOrEmpty("lid");
  TimePoint serverTime = ag.OptionalUnixTime("t");
  auto nowSecs = std::chrono::round<std::chrono::seconds>(now.time_since_epoch());
  serverTimeOffset_ = saturatingDifference(serverTime, TimePoint(nowSecs)).count();

  if (!Store->LID.isEmpty() && !lid.isEmpty() && Store->LID != lid) {
    Log->Warnf("Stored LID doesn't match one in connect success: %s != %s", Store->LID.toString(), lid.toString());
    Store->LID = JID{};
  }
  if (Store->LID.isEmpty() && !lid.isEmpty()) {
    Store->LID = lid;
    if (auto st = Store->Save(ctx); !st) {
      Log->Warnf("Failed to save device after updating LID: %v", st.error());
    } else {
      Log->Infof("Updated LID to %s", lid.toString());
    }
    StoreLIDPNMapping(ctx, Store->GetLID(), Store->GetJID());
  }
  isLoggedIn_ = true;
  if (Hooks.deleteExpiredPrivacyTokens) Hooks.deleteExpiredPrivacyTokens();
  // Joined, like the other login work: it generates keys and talks to the server.
  goJoined([self = shared_from_this(), ctx] { self->postConnect(ctx); });
}

void Client::postConnect(const Context& ctx) {
  if (auto dbCount = Store->PreKeys->UploadedPreKeyCount(ctx); !dbCount) {
    Log->Logf(failureLevel(dbCount.error(), Logger::Level::Error), "Failed to get number of prekeys in database: %v",
              dbCount.error());
  } else if (auto server = getServerPreKeyCount(ctx); server.err) {
    Log->Logf(failureLevel(server.err, Logger::Level::Warn), "Failed to get number of prekeys on server: %v",
              server.err);
  } else {
    Log->Debugf("Database has %d prekeys, server says we have %d", *dbCount, server.count);
    if (server.count < MinPreKeyCount || *dbCount < MinPreKeyCount) {
      uploadPreKeys(ctx, server.count == 0 && *dbCount == 0);
      Log->Debugf("Prekey count after upload: %d", getServerPreKeyCount(ctx).count);
    }
  }
  if (auto st = SetPassive(ctx, false); !st) {
    Log->Logf(failureLevel(st.error(), Logger::Level::Warn), "Failed to send post-connect passive IQ: %v", st.error());
  }
  (void)dispatchEvent(std::make_shared<events::Connected>());
  closeSocketWaitChan();
  if (UnifiedSessionInterval > Duration::zero()) sendUnifiedSession(true);
  // history-sync notifications left pending by an earlier run or a failure
  // Joined: it reads the store, and the last reference to the client may drop in it.
  goJoined([self = shared_from_this()] { self->ResumeHistorySync(self->BackgroundEventCtx); });
  // app-state events that an earlier run could not hand out (appstate_pending.cpp)
  goJoined([weak = weak_from_this()] { offerKeptAppStateEvents(weak); });
}

pv::Status Client::SetPassive(const Context& ctx, bool passive) {
  infoQuery q;
  q.Namespace = "passive";
  q.Type = "set";
  q.To = ServerJID;
  q.Content = NodeList{Node{passive ? "passive" : "active", std::nullopt, {}}};
  auto res = sendIQ(ctx, std::move(q));
  if (!res) return pv::fail(res.error());
  return {};
}

}  // namespace tandri
