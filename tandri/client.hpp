// Client: the protocol client of one companion device. It owns the connection to the chat server
// (dial, Noise handshake, frame intake, keep-alive, reconnect), the table of requests waiting for
// their answers, the node-handler table that routes incoming stanzas, and the list of event
// handlers through which everything it learns reaches the program.
//
// Tasks of one connection: the frame socket's read pump and the Noise socket's consumer (which
// runs handleFrame), the handler-queue loop (and one task per stanza handler), the keep-alive
// loop; on a drop the disconnect task, a Disconnected dispatch task and the reconnect task.
// Every task that outlives a call holds the client by shared_ptr; the socket's callbacks hold it
// weakly, so dropping the last reference to a connected client ends nothing early and leaks
// nothing.
//
// Lock order (a lock is only ever taken while holding the ones before it):
//   1. socketLock_       (writer-preferring reader-writer lock: writers are connect, Disconnect
//                         with its 5 s wait for the handler loop, ResetConnection, onDisconnect,
//                         closeSocketWaitChan; readers only read socket_ or run RefreshCAT)
//   2. eventHandlersLock_ (RecursiveSharedMutex; held for reading while handlers run, so a
//                         handler may dispatch again in its own thread; adding or removing a
//                         handler from inside a handler deadlocks and is not allowed)
//   3. uploadPreKeysLock_ (held across the pre-key upload's queries)
//   4. leaf locks, never held while waiting: responseWaitersLock_, unifiedSessionLock_,
//      handlersMu_, miscMu_, keepAliveIDMu_.
// Nothing waits on the network while holding a leaf lock. Node and event handlers run without
// any client lock held except the event handlers' read side during dispatch.
//
// Durations come from ClientSettings and every wait runs on the injected Clock.
#pragma once

#include "common/error.hpp"
#include "tandri/appstate_sync.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/client_settings.hpp"
#include "tandri/errors.hpp"
#include "tandri/notif_types.hpp"
#include "tandri/socket/frame_socket.hpp"
#include "tandri/socket/noise_socket.hpp"
#include "tandri/store/device.hpp"
#include "tandri/types/events/events.hpp"
#include "tandri/util/chan.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/log.hpp"
#include "tandri/util/signal.hpp"
#include "tandri/util/sync.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tandri {

using EventHandler = std::function<void(const events::EventPtr&)>;
using EventHandlerWithSuccessStatus = std::function<bool(const events::EventPtr&)>;
using NodeHandler = std::function<void(const Context&, const NodeRef&)>;
using HandlerQueue = Chan<NodeRef>;

// One info query.
struct infoQuery {
  std::string Namespace;
  std::string Type;  // "get" or "set"
  JID To;            // left out when its server is empty
  JID Target;        // left out when its server is empty
  std::string ID;    // generated when empty
  std::string SMaxID;
  NodeContent Content;
  Duration Timeout{};  // 0: ClientSettings::requestTimeout
  bool NoRetry = false;
};

struct MessengerConfig {
  std::string UserAgent, BaseURL, WebsocketURL;
};

// What the neighbouring parts of the protocol (sending, privacy tokens, delayed re-requests) do
// at the connection's moments; the parts that own them fill these in. Empty: nothing to do.
struct ClientHooks {
  std::function<void()> deleteExpiredPrivacyTokens;
  std::function<void()> clearDelayedMessageRequests;
};

// The stanza node with tag "xmlstreamend" that waiters get when the connection ends; compared by
// identity.
const NodeRef& xmlStreamEndNode();

// A pre-key bundle of another device, as the fetch decodes it.
struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  uint32_t DeviceID = 0;
  std::optional<uint32_t> PreKeyID;
  std::optional<Key32> PreKeyPublic;
  uint32_t SignedPreKeyID = 0;
  Key32 SignedPreKeyPublic{};
  Signature64 SignedPreKeySignature{};
  Key32 IdentityKey{};
};
// The outcome of a bundle fetch for one device: a bundle, or the error that stood in its place.
struct preKeyResp {
  std::optional<PreKeyBundle> bundle;
  pv::Error err;
};
// Keyed by the device JID as the answer names it.
using PreKeyResps = std::unordered_map<JID, preKeyResp, JIDHash>;
using PreKeyBundles = std::unordered_map<JID, PreKeyBundle, JIDHash>;
// The server's count of this device's one-time pre-keys; 0 whenever `err` is set.
struct ServerPreKeyCount {
  int64_t count = 0;
  pv::Error err;
};

// A stream error that ends the session for good (code 401, or a conflict "replaced" or
// "device_removed"): requests cut off by it are not sent again.
bool isAuthErrorDisconnect(const Node& node);
// The IQError of an error answer: code and text from its "error" child, when it has one.
pv::Error parseIQError(const NodeRef& node);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Never fails; does not connect. `log` may be null (the no-op logger).
  static std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> deviceStore, LoggerPtr log,
                                           ClientSettings settings = {}, Clock& clock = Clock::real());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- options (set before connecting) -------------------------------------------------------
  std::shared_ptr<store::Device> Store;
  LoggerPtr Log;
  bool EnableAutoReconnect = true;
  bool InitialAutoReconnect = false;
  std::function<bool(const pv::Error&)> AutoReconnectHook;
  bool SynchronousAck = false;
  bool EnableDecryptedEventBuffer = false;
  bool AutomaticMessageRerequestFromPhone = false;
  bool DisableLoginAutoReconnect = false;
  bool AutoTrustIdentity = true;
  Duration UnifiedSessionInterval{};
  std::function<std::optional<store::ClientPayload>()> GetClientPayload;
  std::function<pv::Status(const Context&)> RefreshCAT;
  std::optional<MessengerConfig> Messenger;
  std::string UserAgent;
  HeaderMap WebSocketHeaders;
  Context BackgroundEventCtx = Context::background();
  ClientHooks Hooks;

  // --- state readable by the program ---------------------------------------------------------
  bool IsLoggedIn() const { return isLoggedIn_.load(); }
  bool IsConnected();
  int AutoReconnectErrors() const { return autoReconnectErrors_.load(); }
  TimePoint LastSuccessfulConnect() const;
  Duration serverTimeOffset() const { return Duration(serverTimeOffset_.load()); }
  const std::string& uniqueID() const { return uniqueID_; }
  Event PreKeysUploaded;
  const ClientSettings& settings() const { return settings_; }
  Clock& clock() const { return clock_; }

  // --- event handlers ------------------------------------------------------------------------
  uint32_t AddEventHandler(EventHandler handler);
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler);
  bool RemoveEventHandler(uint32_t id);
  // Calls every handler in registration order in this thread; true when one reported failure
  // or threw (the later ones are then not called).
  bool dispatchEvent(const events::EventPtr& evt);

  // --- connection ----------------------------------------------------------------------------
  pv::Status Connect() { return ConnectContext(BackgroundEventCtx); }
  pv::Status ConnectContext(const Context& ctx);
  // True once connected and logged in; false when the timeout passes or a disconnect is expected.
  bool WaitForConnection(Duration timeout);
  void Disconnect();
  void ResetConnection();
  pv::Status Logout(const Context& ctx);
  pv::Status SetPassive(const Context& ctx, bool passive);

  // --- requests ------------------------------------------------------------------------------
  std::string generateRequestID();
  pv::Result<NodeRef> sendIQ(const Context& ctx, infoQuery query);
  // Registers the waiter, then sends; fills in query.ID when empty. The waiter and the encoded
  // payload (kept for a resend on the next connection).
  struct AsyncIQ {
    HandlerQueue waiter;
    pv::Bytes payload;
  };
  pv::Result<AsyncIQ> sendIQAsyncAndGetData(const Context& ctx, infoQuery& query);
  pv::Result<NodeRef> retryFrame(const Context& ctx, const std::string& reqType, const std::string& id,
                                 const pv::Bytes& data, const NodeRef& origResp, Duration timeout);
  pv::Status sendNode(const Context& ctx, const Node& node);
  // The encoded payload is given back through `payload` also when sending failed.
  pv::Status sendNodeAndGetData(const Context& ctx, const Node& node, pv::Bytes* payload);
  HandlerQueue waitResponse(const std::string& reqID);
  void cancelResponse(const std::string& reqID, const HandlerQueue& ch);

  // --- node handling -------------------------------------------------------------------------
  // Replaces the handler of one stanza tag (the receiving parts install theirs).
  void SetNodeHandler(const std::string& tag, NodeHandler handler);
  void handleFrame(const Context& connCtx, pv::ByteView data, const HandlerQueue& queue);
  bool receiveResponse(const Context& connCtx, const NodeRef& node);
  void clearResponseWaiters(const NodeRef& node);

  void handleStreamError(const Context& ctx, const NodeRef& node);
  void handleIB(const Context& ctx, const NodeRef& node);
  void handleConnectFailure(const Context& ctx, const NodeRef& node);
  void handleConnectSuccess(const Context& ctx, const NodeRef& node);

  // --- pre-keys ------------------------------------------------------------------------------
  [[nodiscard]] ServerPreKeyCount getServerPreKeyCount(const Context& ctx);
  void uploadPreKeys(const Context& ctx, bool initialUpload);
  // One query for the bundles of all `users`; an error only when the query as a whole failed.
  pv::Result<PreKeyResps> fetchPreKeys(const Context& ctx, const std::vector<JID>& users);
  // The bundles of those of `retryDevices` that got one; failures are logged, not returned.
  // Nothing (and no query) for an empty list; nothing when the query failed.
  std::optional<PreKeyBundles> fetchPreKeysNoError(const Context& ctx, const std::vector<JID>& retryDevices);

  // --- stored messages, identities and telemetry --------------------------------------------
  // A stored message as the Message event a live one gives. `chatJID` may be empty (then the
  // key's remote JID); the sender follows from the chat kind, the participant fields or, for own
  // messages, the own address (ErrNotLoggedIn without one). An edit comes out as the edited
  // message with its new content.
  pv::Result<std::shared_ptr<events::Message>> ParseWebMessage(
      const JID& chatJID, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& webMsg);
  void StoreLIDPNMapping(const Context& ctx, const JID& first, const JID& second);
  std::string getUnifiedSessionID();
  void sendUnifiedSession(bool checkLastSend);

  // --- notifications, calls, presence, chat states, history sync, message secrets -----------
  // (notifications.cpp, notif_devices.cpp, calls.cpp, presence.cpp, newsletter_notif.cpp,
  // history.cpp, msgsecret.cpp; seams and caches in notif_types.hpp)
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  NotifSeams Seams;
  // Registry for notification types whose handling another part of the client owns ("w:gp2",
  // "server_sync", "mediaretry", "privacy_token", pairing steps). The handler returns true when
  // the notification must not be acknowledged (read only where the type may withhold it).
  void SetNotificationHandler(const std::string& type, NotificationTypeHandler handler);
  void handleNotification(const Context& ctx, const NodeRef& node);
  void handlePictureNotification(const Context& ctx, const Node& node);
  bool handleFBCallNotification(const Context& ctx, const Node& node);
  void handleAccountSyncNotification(const Context& ctx, const NodeRef& node);
  void handleBlocklist(const Context& ctx, const Node& node);
  void handleStatusNotification(const Context& ctx, const Node& node);
  void handleEncryptNotification(const Context& ctx, const NodeRef& node);
  void handleDeviceNotification(const Context& ctx, const Node& node);
  void handleFBDeviceNotification(const Context& ctx, const Node& node);
  void handleOwnDevicesNotification(const Context& ctx, const Node& devices, const JID& fromJID);
  void handleNewsletterNotification(const Context& ctx, const Node& node);
  void handleMexNotification(const Context& ctx, const Node& node);
  void handleCallEvent(const Context& ctx, const NodeRef& node);
  void handleChatState(const Context& ctx, const NodeRef& node);
  void handlePresence(const Context& ctx, const NodeRef& node);
  // The user-devices cache: copies, so callers never hold the lock.
  std::optional<deviceCache> cachedUserDevices(const JID& user);
  void putCachedUserDevices(const JID& user, deviceCache entry);
  // History sync. queueHistorySyncNotification is the entry of the message handling: it keeps
  // the notification in the device store (so a restart resumes it), then queues it for the
  // worker, waiting while 32 wait. ResumeHistorySync queues what the store still holds.
  void queueHistorySyncNotification(const Context& ctx,
                                    const std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>& notif);
  void ResumeHistorySync(const Context& ctx);
  pv::Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> DownloadHistorySync(
      const Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool synchronousStorage);
  // Message secrets.
  pv::Result<pv::Bytes> decryptBotMessage(const Context& ctx, pv::ByteView messageSecret, pv::ByteView encIV,
                                          pv::ByteView encPayload, const std::string& messageID,
                                          const JID& targetSenderJID, const MessageInfo& info);
  pv::Result<pv::Bytes> encryptWASAMessage(const Context& ctx, const JID& botJID, const std::string& messageID,
                                           const WAWebProtobufsE2E::Message& msg);

  // The text form of a node for the node logs: byte contents are never printed.
  static std::string logText(const Node& node);

  // --- app-state sync (appstate_sync.cpp; state and seams in appstate_sync.hpp) ---------------
  AppStateSync AppState;
  appstate::Processor& appStateProc();
  pv::Status FetchAppState(const Context& ctx, const WAPatchName& name, bool fullSync, bool onlyIfNotSynced);
  // The events come back also with an error: those of patches stored before the failure.
  AppStateFetch fetchAppState(const Context& ctx, const WAPatchName& name, bool fullSync, bool onlyIfNotSynced);
  pv::Result<appstate::PatchList> fetchAppStatePatches(const Context& ctx, const WAPatchName& name,
                                                       uint64_t fromVersion, bool snapshot);
  // With an error: the state after the last patch stored before it (the given state when none was).
  std::pair<appstate::HashState, pv::Error> applyAppStatePatches(const Context& ctx, const WAPatchName& name,
                                                                 const appstate::HashState& state,
                                                                 const appstate::PatchList& list, bool fullSync,
                                                                 std::vector<events::EventPtr>* out);
  void requestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& list);
  void requestAppStateKeys(const Context& ctx, const std::vector<pv::Bytes>& keyIDs);
  pv::Status SendAppState(const Context& ctx, appstate::PatchInfo patch);
  pv::Status sendAppState(const Context& ctx, appstate::PatchInfo& patch, bool allowRetry);

 private:
  Client(std::shared_ptr<store::Device> deviceStore, LoggerPtr log, ClientSettings settings, Clock& clock);

  // connection.cpp
  pv::Status connect(const Context& ctx);
  pv::Status unlockedConnect(const Context& ctx);
  void unlockedDisconnect();
  void onDisconnect(const Context& ctx, const std::shared_ptr<NoiseSocket>& ns, bool remote);
  void autoReconnect(const Context& ctx);
  void closeSocketWaitChan();
  void expectDisconnect();
  void resetExpectedDisconnect();
  bool isExpectedDisconnect() const { return expectedDisconnect_.IsSet(); }
  void dispatchInTask(events::EventPtr evt);
  // handshake side of connection.cpp
  pv::Result<HandlerQueue> doHandshake(const Context& ctx, const std::shared_ptr<FrameSocket>& fs, const KeyPair& ephemeralKP);
  // keepalive.cpp
  void keepAliveLoop(const Context& ctx, const Context& connCtx);
  std::pair<bool, bool> sendKeepAlive(const Context& ctx);
  bool isKeepAliveNode(const Node& node) const;
  // connevents.cpp
  void postConnect(const Context& ctx);
  void refreshCAT(const Context& ctx);

  std::shared_ptr<NoiseSocket> currentSocket();

  ClientSettings settings_;
  Clock& clock_;
  ChatEndpoint endpoint_;
  LoggerPtr recvLog_, sendLog_;
  std::string uniqueID_;
  std::atomic<uint64_t> idCounter_{0};

  std::shared_mutex socketLock_;
  std::shared_ptr<NoiseSocket> socket_;
  Signal socketWait_;
  std::optional<Signal> handlerQueueWait_;
  Event expectedDisconnect_;
  std::atomic<bool> forceAutoReconnect_{false};
  std::atomic<bool> isLoggedIn_{false};
  std::atomic<bool> paired_{false};
  std::atomic<int> autoReconnectErrors_{0};
  std::atomic<int64_t> serverTimeOffset_{0};

  mutable std::mutex miscMu_;  // leaf: lastSuccessfulConnect_, lastPreKeyUpload_
  TimePoint lastSuccessfulConnect_{};
  TimePoint lastPreKeyUpload_{};

  std::mutex responseWaitersLock_;
  std::map<std::string, HandlerQueue> responseWaiters_;

  std::mutex handlersMu_;  // guards nodeHandlers_
  std::map<std::string, NodeHandler> nodeHandlers_;

  struct wrappedEventHandler {
    EventHandlerWithSuccessStatus fn;
    uint32_t id;
  };
  RecursiveSharedMutex eventHandlersLock_;
  std::vector<wrappedEventHandler> eventHandlers_;

  // Under a leaf lock rather than std::atomic<shared_ptr>, whose lock-bit implementation in
  // libstdc++ 12 ThreadSanitizer cannot see.
  mutable std::mutex keepAliveIDMu_;
  std::shared_ptr<const std::string> lastKeepAliveID_;

  std::mutex uploadPreKeysLock_;

  std::mutex unifiedSessionLock_;
  TimePoint lastUnifiedSessionSend_{};

  // notifications and history sync (see the public block of the same name)
  void installNotifHandlers();
  void handleHistorySyncNotificationLoop();
  void startHistorySyncWorker();
  void enqueueHistorySync(const Context& ctx, queuedHistorySync item);
  void finishHistorySync(const Context& ctx, const queuedHistorySync& item, bool handled);
  void storeHistorySync(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& hs);
  std::mutex notifTypesMu_;  // leaf: notifTypes_
  std::map<std::string, NotificationTypeHandler> notifTypes_;
  // Held for one device notification's whole handling, so taken before the LID map's own lock.
  std::mutex userDevicesCacheLock;
  std::unordered_map<JID, deviceCache, JIDHash> userDevicesCache;
  Chan<queuedHistorySync> historySyncNotifications{32};
  std::atomic<bool> historySyncHandlerStarted{false};
  std::mutex historyPendingMu_;  // leaf: historyQueued_
  std::set<std::string> historyQueued_;  // keys of pending notifications queued in this process
};

}  // namespace tandri
