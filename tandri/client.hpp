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
//   2. uploadPreKeysLock_ (held across the pre-key upload's queries and its store writes)
//      retryPreKeys_'s lock (held across the lookup and making of a retry receipt's pre-key;
//                         a receipt is built after its stanza committed, never inside a batch)
//      groupCacheLock_   (held across the group query of getCachedGroupData, before the send
//                         lock is taken, and across the store writes of what the answer reveals)
//      AppState.keptOffer->mu, then a collection's AppState.sendLocks entry, then
//                         AppState.syncLock (appstate_sync.hpp: the first held while the events
//                         an earlier run kept are offered, handlers included; the second across
//                         a send's query, its fetch and its resend; the third across a fetch's
//                         queries and store writes; none is taken inside a receive batch)
//      sendState.messageSendLock, then sendState.userDevicesCacheLock (send_types.hpp; after
//                         groupCacheLock_: a send reads its group first). The second is held
//                         across GetUserDevices' device queries, network included, and across
//                         a device notification's handling with the LID pair it stores; a send
//                         takes it before its encryption, so it comes before 3 and 4.
//   3. the Signal library's lock (store/signal_context.hpp; recursive: held by every library
//                         call, and by a receive batch from before its transaction begins until
//                         after it ends)
//   4. the database's write lock (a transaction of the thread, begun with BEGIN IMMEDIATE; a
//                         write outside a transaction takes it for its statement). A receive
//                         batch (recv_batch.cpp) holds 3 and 4 while node and event handlers run.
//                         A store write outside a transaction may first wait for its turn
//                         behind earlier writes of the same cache (store/sqlstore/cache_writes.hpp):
//                         that wait is part of this one.
//   5. eventHandlersLock_ (RecursiveSharedMutex; held for reading while handlers run, so a
//                         handler may dispatch again in its own thread; adding or removing a
//                         handler from inside a handler deadlocks and is not allowed). The read
//                         side has two places in this order. A dispatch outside a receive batch
//                         holds it while its handlers take 3 and 4: there it comes before 3. A
//                         dispatch inside a batch takes it with 3 and 4 held, ahead of waiting
//                         writers (lock_shared_ahead_of_writers): it waits only while a writer
//                         holds the lock, and a writer holds it only to push or erase one entry
//                         and waits for nothing meanwhile. So a writer that waits for an outside
//                         dispatch, itself waiting for the batch's 4, never holds the batch back,
//                         and readers never wait for readers. Every other reader waits behind a
//                         waiting writer, so writers are not starved.
//   6. the store's locks (store/sqlstore: the LID map's and the contact cache's locks, the
//                         migrated set's and the pre-key generator's) and the service's memory
//                         locks: taken by a handler inside a batch, so never held while waiting
//                         for 3 or 4 (a store write lets go of one before it waits for its turn
//                         or its transaction, and changes its cache after the commit).
//   7. leaf locks, never held while waiting: responseWaitersLock_, unifiedSessionLock_,
//      handlersMu_, miscMu_, keepAliveIDMu_, attemptMu_, privacySettingsMu_, nameUpdatesMu_,
//      AppState.sendLocksMu, the running batches' list (handler_queue.hpp); pairMu_ (held across
//      the device save of a pairing, a local database write, never across the network).
// Nothing waits on the network while holding a leaf lock. Node and event handlers run without
// any client lock held except the event handlers' read side during dispatch; inside a receive
// batch they run with 3 and 4 held, and nothing they start may need 4 before the batch commits
// (such work is held back with afterStanzaCommit, or leaves the batch with
// DeferFromReceiveBatch).
//
// Durations come from ClientSettings and every wait runs on the injected Clock.
#pragma once

#include "common/error.hpp"
#include "tandri/appstate_sync.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/client_settings.hpp"
#include "tandri/errors.hpp"
#include "tandri/notif_types.hpp"
#include "tandri/pair.hpp"
#include "tandri/groups.hpp"
#include "tandri/handler_queue.hpp"
#include "tandri/recv_types.hpp"
#include "tandri/retry_counts.hpp"
#include "tandri/retry_prekeys.hpp"
#include "tandri/media.hpp"
#include "tandri/send_types.hpp"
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
#include "tandri/util/task.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace WAWebProtobufsHistorySync {
class Pushname;
}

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
// The answer on `waiter` (the stream-end node when the connection ended), ErrIQTimedOut after
// `timeout` (none when not positive), or the end of ctx.
pv::Result<NodeRef> awaitAnswer(Clock& clock, const Context& ctx, const HandlerQueue& waiter, Duration timeout);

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
  // Entries of the retry tables (retry receipts sent per chat, sender and message id; retry
  // receipts answered per device and message id), which stay within settings().retryCountCap each.
  std::pair<size_t, size_t> retryTableSizes();

  // --- event handlers ------------------------------------------------------------------------
  uint32_t AddEventHandler(EventHandler handler);
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler);
  bool RemoveEventHandler(uint32_t id);
  // Threads blocked on the event handlers' lock (adding or removing a handler, or starting a
  // dispatch): how a test tells that one has reached its wait.
  size_t eventHandlerLockWaiting() const { return eventHandlersLock_.waiting(); }
  // Calls every handler in registration order in this thread; true when one reported failure
  // or threw (the later ones are then not called).
  bool dispatchEvent(const events::EventPtr& evt);

  // --- connection ----------------------------------------------------------------------------
  pv::Status Connect() { return ConnectContext(BackgroundEventCtx); }
  pv::Status ConnectContext(const Context& ctx);
  // True once connected and logged in; false when the timeout passes or a disconnect is expected.
  bool WaitForConnection(Duration timeout);
  // Also ends a dial or handshake in progress (a reconnect's, say) before it waits for the
  // connection's lock, so it never waits out a server that accepted and says nothing.
  void Disconnect();
  // The first step of a stop, for a stop requested while a connect may run: ends a dial or
  // handshake in progress and makes every later connect fail at once with ErrCanceled, also the
  // automatic reconnects (as an expected disconnect). Waits for nothing and leaves an established
  // connection to Disconnect, so it may be called from a signal's cancel callback. For good.
  void StopConnecting();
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
  void handleFrame(const Context& connCtx, pv::ByteView data, const StanzaQueue& queue);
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
  // worker, waiting while 32 wait. When it cannot be kept it is not queued either, and the
  // error fails the carrying message. ResumeHistorySync queues what the store still holds.
  // With ManualHistorySyncDownload the message handling queues nothing (the application calls
  // DownloadHistorySync itself) and, with DisableManualHistorySyncReceipt too, sends no
  // "hist_sync" receipt.
  [[nodiscard]] pv::Status queueHistorySyncNotification(
      const Context& ctx, const std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>& notif);
  void ResumeHistorySync(const Context& ctx);
  // Called on the worker once a notification is given up for good (out of attempts, or a failure
  // with no pending store to try it again from): what the program kept of its partial progress
  // is of no more use. Not called for one left in the store for the next login. Set before
  // connecting.
  std::function<void(const Context&, const WAWebProtobufsE2E::HistorySyncNotification&)> HistorySyncGivenUp;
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

  // --- pairing (pair.cpp, qrchan.cpp, pair_code.cpp, passkey.cpp) ---------------------------
  // When not empty, the client type of every QR text.
  std::string QRClientType;
  // Asked with (device JID, platform, business name) before anything of a pairing is stored;
  // false refuses the pairing.
  std::function<bool(const JID&, const std::string&, const std::string&)> PrePairCallback;
  // Before connecting an unpaired client: the stream of pairing items, closed after the final one
  // or when `ctx` ends.
  pv::Result<Chan<QRChannelItem>> GetQRChannel(const Context& ctx);
  PairClientType getQRClientType() const;
  // The "iq" stanzas no request waits for: the server's pairing queries.
  void handleIQ(const Context& ctx, const NodeRef& node);
  void handlePairDevice(const Context& ctx, const Node& node);
  void handlePairSuccess(const Context& ctx, const Node& node);
  struct PairRequest {
    std::string requestID;
    pv::Bytes deviceIdentity;
    std::string businessName, platform;
    JID jid, lid;
    events::Ref<WACompanionReg::ClientPairingProps> props;
  };
  // What handlePairSuccess reads of the query (and the server time offset it sets); none for a
  // query without a request id.
  std::optional<PairRequest> readPairSuccess(const Node& node);
  pv::Status handlePair(const Context& ctx, const PairRequest& req);
  void sendPairError(const Context& ctx, const std::string& id, int code, const std::string& text);
  // A fresh ADV secret in memory (not saved) and RotateADVSecret with both in base64.
  void rotateADVSecret(const Context& ctx);
  // The "companion_reg_refresh" notification: only from the server, then rotateADVSecret.
  void handleCompanionRegRefresh(const Context& ctx, const NodeRef& node);
  // A copy of the device's ADV secret, read under the pairing lock.
  pv::SecureBytes advSecret() const;

  // Pairing by phone code. The cache is filled by the operation that starts such a pairing,
  // which this system does not have; tests fill it themselves.
  struct phoneLinkingCache {
    JID jid;
    KeyPair keyPair;
    std::string linkingCode;
    std::string pairingRef;
  };
  void setPhoneLinkingCache(std::shared_ptr<const phoneLinkingCache> cache);
  void tryHandleCodePairNotification(const Context& ctx, const NodeRef& node);
  pv::Status handleCodePairNotification(const Context& ctx, const NodeRef& node);

  // Pairing by passkey. The linking cache, likewise, comes from a start operation outside this
  // system.
  struct passkeyLinkingCache {
    KeyPair keyPair;
    pv::Bytes companionNonce;
    std::string pairingRef;
    int deviceType = 0;
  };
  void setPasskeyLinkingCache(std::shared_ptr<const passkeyLinkingCache> cache);
  // The handoff key of the last passkey request (empty before one).
  pv::SecureBytes passkeyHandoffKey() const;
  void handlePasskeyNotification(const Context& ctx, const NodeRef& node);
  void tryHandlePasskeyContinuationNotification(const Context& ctx, const NodeRef& node);
  pv::Status handlePasskeyContinuationNotification(const Context& ctx, const NodeRef& node);
  pv::Status SendPasskeyConfirmation(const Context& ctx);
  pv::Result<WebAuthnPublicKey> getPasskeyRequestOptions(const Context& ctx);
  // --- groups, privacy settings, users and names (groups.cpp, group_notif.cpp, privacy.cpp,
  //     users.cpp, names.cpp) -------------------------------------------------------------------
  using GroupInfoRef = std::shared_ptr<const tandri::GroupInfo>;
  struct GroupNotification {
    events::EventPtr event;  // a JoinedGroup or a GroupInfo change
    std::vector<store::LIDMapping> lids;
    std::vector<store::RedactedPhoneEntry> redactedPhones;
  };
  struct GroupChange {
    std::shared_ptr<events::GroupInfo> event;
    std::vector<store::LIDMapping> lids;
  };
  struct CachedMembers {
    std::vector<store::LIDMapping> lids;
    std::vector<store::RedactedPhoneEntry> redactedPhones;
  };
  pv::Result<GroupInfoRef> GetGroupInfo(const Context& ctx, const JID& group);
  pv::Result<GroupInfoRef> getGroupInfo(const Context& ctx, const JID& group, bool lockParticipantCache);
  pv::Result<NodeRef> sendGroupIQ(const Context& ctx, const std::string& type, const JID& group, Node content);
  // The record as far as it was read, and an error list when the element's own attributes had
  // problems (children's problems are only logged).
  std::pair<tandri::GroupInfo, pv::Error> parseGroupNode(const Node& groupNode);
  pv::Result<GroupNotification> parseGroupCreate(const Node& notification, const Node& create);
  // The "w:gp2" notification: the event to dispatch and what the caller stores before it does.
  pv::Result<GroupNotification> parseGroupNotification(const Node& notification);
  pv::Result<GroupChange> parseGroupChange(const Node& notification);
  void updateGroupParticipantCache(const events::GroupInfo& change);
  CachedMembers cacheGroupInfo(const tandri::GroupInfo& info, bool lock);
  // The members that group sending needs; fetched (under the cache lock) when not cached.
  pv::Result<GroupMetaRef> getCachedGroupData(const Context& ctx, const JID& group);
  // Drops a group's entry (the sender does when the server reports another participant hash).
  void forgetCachedGroupData(const JID& group);
  // Fills the sending road's seams (sendState) from the participant cache and the broadcast
  // recipients; run by the constructor.
  void installLookupSeams();

  pv::Result<PrivacySettings> TryFetchPrivacySettings(const Context& ctx, bool ignoreCache);
  PrivacySettings GetPrivacySettings(const Context& ctx);
  std::shared_ptr<events::PrivacySettings> parsePrivacySettings(const Node& privacy, PrivacySettings& settings);
  void handlePrivacySettingsNotification(const Context& ctx, const Node& privacy);
  pv::Result<std::vector<StatusPrivacy>> GetStatusPrivacy(const Context& ctx);
  pv::Result<std::vector<JID>> getStatusBroadcastRecipients(const Context& ctx);
  pv::Result<std::vector<JID>> getBroadcastListParticipants(const Context& ctx, const JID& broadcast);

  // The responses come with the storing error when the LID pairs could not be stored.
  struct IsOnWhatsAppResult {
    std::vector<IsOnWhatsAppResponse> responses;
    pv::Error storeErr;
  };
  pv::Result<IsOnWhatsAppResult> IsOnWhatsApp(const Context& ctx, const std::vector<std::string>& phones);
  pv::Result<std::unordered_map<JID, UserInfo, JIDHash>> GetUserInfo(const Context& ctx, const std::vector<JID>& jids);
  // Null with no error: the picture is unchanged (or there is none to report for ExistingID).
  pv::Result<std::shared_ptr<const ProfilePictureInfo>> GetProfilePictureInfo(const Context& ctx, const JID& jid,
                                                                             const GetProfilePictureParams& params = {});
  void updatePushName(const Context& ctx, const JID& user, const JID& userAlt,
                      const std::shared_ptr<const MessageInfo>& info, const std::string& name);
  void updateBusinessName(const Context& ctx, const JID& user, const JID& userAlt,
                          const std::shared_ptr<const MessageInfo>& info, const std::string& name);
  // The push names of a history chunk, into the contact store.
  void handleHistoricalPushNames(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& hs);
  // Runs fn after every name update queued before it, on one task of the client's at a time:
  // the names received messages carry are stored in the order their stanzas committed, so a
  // contact's last name is the one kept, and a burst of them costs one thread (names.cpp). While
  // settings' nameQueueMax wait, the caller waits for room (bounded; see ClientSettings). fn must
  // not use a context that the client's stop cancels: Shutdown stores what is queued.
  void queueNameUpdate(const Context& ctx, std::function<void()> fn);
  // Name updates queued and not begun, and callers waiting for room; for tests and diagnostics.
  size_t nameUpdatesQueued();
  size_t nameUpdatesWaitingForRoom();
  // --- receiving: message stanzas, decryption, receipts and retries (recv_*.cpp, receipts.cpp,
  // retry_*.cpp) ------------------------------------------------------------------------------
  ReceivingHooks RecvHooks;
  // May veto the resend for a retry receipt (false: nothing is sent).
  std::function<bool(const events::Receipt&, const std::string& messageID, int64_t retryCount,
                     const WAWebProtobufsE2E::Message* msg)>
      PreRetryCallback;
  // Also keep every sent message in the device's outgoing-event buffer (kept for 7 days) and,
  // beyond the ring of recent sends, answer retry receipts from there: a retry that arrives
  // after a restart still finds its message.
  bool UseRetryMessageStore = false;
  // With the store off: the application's lookup of a sent message beyond the ring
  // (requesting device, chat, message id); empty or null means not known.
  std::function<std::shared_ptr<const WAWebProtobufsE2E::Message>(const JID& requester, const JID& to,
                                                                   const std::string& id)>
      GetMessageForRetry;
  // When set, bounds how many retry receipts are handled at once (one unit each); null: no limit.
  std::shared_ptr<WeightedSemaphore> retrySema;
  // True (and the time noted) when the outgoing-event buffer is due for its clean-up: the first
  // call after the client is made, then at most once per retryStoreClearEvery.
  bool retryStoreClearDue();
  // Read receipts for `ids` of one chat; "read" unless one other type is given.
  pv::Status MarkRead(const Context& ctx, const std::vector<std::string>& ids, TimePoint timestamp, const JID& chat,
                      const JID& sender, const std::vector<ReceiptType>& receiptTypeExtra = {});
  // A "hist_sync" or "peer_msg" receipt to the own account; nothing for an empty id.
  pv::Status SendProtocolMessageReceipt(const Context& ctx, const std::string& id, const ReceiptType& msgType);
  // The handler functions of the "message"/"status"/"appdata" and "receipt" stanzas.
  void handleEncryptedMessage(const Context& ctx, const NodeRef& node);
  void handleReceipt(const Context& ctx, const NodeRef& node);
  pv::Result<MessageInfo> parseMessageInfo(const Node& node);
  pv::Result<MessageSource> parseMessageSource(const Node& node, bool requireParticipant);
  void sendAck(const Context& ctx, const Node& node, int error);
  // Prepares the ack of `node`: with SynchronousAck the returned function sends it when called
  // with false (and nothing when the handler failed or ctx ended); without, it went out already.
  // Every stanza handler calls the returned function exactly once.
  using AckDone = std::function<void(bool handlerFailed)>;
  AckDone maybeDeferredAck(const Context& ctx, const NodeRef& node);
  // fn inline with SynchronousAck, else in a task of its own.
  void backgroundIfAsyncAck(std::function<void()> fn);
  // Runs fn at once, or, when ctx belongs to a receive batch (handleMessageBatch), on the batch's
  // thread once its transaction has committed, in the order prepared; never when that commit
  // fails or the stanza that prepared it is rolled back.
  void afterStanzaCommit(const Context& ctx, std::function<void()> fn);
  // Sends an answer to a received stanza (receipt, ack, retry receipt) through
  // backgroundIfAsyncAck, after afterStanzaCommit's rule.
  void answerStanza(const Context& ctx, std::function<void()> fn);
  // The handler queue's batch of message stanzas (recv_batch.cpp): each handled by its node
  // handler inside one database transaction, their answers sent after its commit.
  void handleMessageBatch(const Context& ctx, const std::vector<NodeRef>& nodes);
  // After `failures` earlier tries, a batch transaction that could not begin: waits the pause
  // and gives true to try again, or ends the connection (or sees ctx ended) and gives false.
  bool beginAgain(const Context& ctx, int failures, size_t waiting, const pv::Error& err);
  // Cancels every delayed re-request of a message from the phone (Disconnect).
  void clearDelayedMessageRequests();
  // --- media (mediaconn.cpp, download.cpp, upload.cpp, mediaretry.cpp) ------------------------
  // mediaConnLock_ is held across the media-connection query (so concurrent transfers share one
  // answer) and taken before nothing else; transfers run without it.
  pv::Result<pv::Bytes> Download(const Context& ctx, const DownloadableMessage& item);
  // The same into a sink (a file, a hash): nothing is held in memory beyond one chunk. The sink
  // sees plaintext before the file's MAC and hashes are checked at its end: on an error it holds
  // unchecked bytes, which the caller discards.
  pv::Status DownloadTo(const Context& ctx, const DownloadableMessage& item, MediaSink& sink);
  pv::Result<pv::Bytes> DownloadMediaWithPath(const Context& ctx, const std::string& directPath, pv::ByteView encFileHash,
                                              pv::ByteView fileHash, pv::ByteView mediaKey, const MediaType& mediaType,
                                              std::string mmsType, bool allowNoHash);
  // `fileLength`: the plaintext's stated length (0: none); a host that sends more than its stored
  // file can hold (padding and MAC included) fails with ErrMediaTooLong before more is read.
  pv::Status DownloadMediaWithPathTo(const Context& ctx, const std::string& directPath, pv::ByteView encFileHash,
                                     pv::ByteView fileHash, pv::ByteView mediaKey, const MediaType& mediaType,
                                     std::string mmsType, bool allowNoHash, MediaSink& sink, uint64_t fileLength = 0);
  pv::Result<UploadResponse> Upload(const Context& ctx, pv::ByteView plaintext, const MediaType& mediaType);
  // Upload of a plaintext of `length` bytes read once from `reader` (a file, for large media).
  pv::Result<UploadResponse> UploadFrom(const Context& ctx, const MediaReader& reader, uint64_t length,
                                        const MediaType& mediaType);
  // Upload of a plaintext that arrives piecewise: StartUpload, then write and finish on the
  // encryptor, then FinishUpload (which refuses an encryptor that was not finished).
  pv::Result<std::unique_ptr<MediaEncryptor>> StartUpload(const MediaType& mediaType);
  pv::Result<UploadResponse> FinishUpload(const Context& ctx, MediaEncryptor& enc);
  pv::Status DeleteMedia(const Context& ctx, const MediaType& mediaType, const std::string& directPath,
                         pv::ByteView encFileHash, const std::string& encHandle);
  pv::Result<std::shared_ptr<const MediaConn>> refreshMediaConn(const Context& ctx, bool force);
  pv::Result<std::shared_ptr<const MediaConn>> queryMediaConn(const Context& ctx);
  pv::Status SendMediaRetryReceipt(const Context& ctx, const MessageInfo& message, pv::ByteView mediaKey);
  void handleMediaRetryNotification(const Context& ctx, const NodeRef& node);

  // --- sending (send*.cpp, usync.cpp, tctoken.cpp, cstoken.cpp, reportingtoken.cpp, builders.cpp)
  bool SendReportingTokens = false;
  SendState sendState;
  // `message` is changed in place (message secret, bot metadata): one record, one call at a time.
  pv::Result<SendResponse> SendMessage(const Context& ctx, const JID& to, WAWebProtobufsE2E::Message& message,
                                       const std::vector<SendRequestExtra>& extra = {});
  pv::Result<SendResponse> SendPeerMessage(const Context& ctx, WAWebProtobufsE2E::Message& message);
  std::string GenerateMessageID();
  pv::Result<Node> usync(const Context& ctx, const std::vector<JID>& jids, const std::string& mode,
                         const std::string& context, const NodeList& query,
                         const std::vector<UsyncQueryExtras>& extra = {});
  pv::Result<std::vector<JID>> GetUserDevices(const Context& ctx, const std::vector<JID>& jids);
  // The remembered outgoing message with this chat and id (retry receipts); empty when it has
  // left the ring.
  RecentMessage getRecentMessage(const JID& to, const std::string& id);
  // --- app-state sync (appstate_sync.cpp; state and seams in appstate_sync.hpp) ---------------
  AppStateSync AppState;
  appstate::Processor& appStateProc();
  pv::Status FetchAppState(const Context& ctx, const WAPatchName& name, bool fullSync, bool onlyIfNotSynced);
  // The events come back also with an error: those of patches stored before the failure.
  // `offerKept` false: the caller has offered the kept events already and holds the collection's
  // send lock, which a handler of the offer may need.
  AppStateFetch fetchAppState(const Context& ctx, const WAPatchName& name, bool fullSync, bool onlyIfNotSynced,
                              bool offerKept = true);
  pv::Result<appstate::PatchList> fetchAppStatePatches(const Context& ctx, const WAPatchName& name,
                                                       uint64_t fromVersion, bool snapshot);
  // With an error: the state after the last patch stored before it (the given state when none was).
  std::pair<appstate::HashState, pv::Error> applyAppStatePatches(const Context& ctx, const WAPatchName& name,
                                                                 const appstate::HashState& state,
                                                                 const appstate::PatchList& list, bool fullSync,
                                                                 std::vector<events::EventPtr>* out,
                                                                 std::vector<int64_t>* pending = nullptr);
  // The events of the app-state mutations an earlier run left untaken, with their rows, to be
  // dispatched like a fetch's; an error when the rows cannot be read. Called by the one offer of
  // the client (offerKeptAppStateEvents, appstate_pending.cpp).
  pv::Result<AppStateFetch> keptAppStateEvents(const Context& ctx);
  void requestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& list);
  void requestAppStateKeys(const Context& ctx, const std::vector<pv::Bytes>& keyIDs);
  pv::Status SendAppState(const Context& ctx, appstate::PatchInfo patch);
  pv::Status sendAppState(const Context& ctx, appstate::PatchInfo& patch, bool allowRetry);

 private:
  friend struct ClientFuzzAccess;  // the fuzz targets' way to the decrypted-message handling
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
  pv::Result<StanzaQueue> doHandshake(const Context& ctx, const Context& attempt,
                                      const std::shared_ptr<FrameSocket>& fs, const KeyPair& ephemeralKP);
  // A connect attempt's registration with the stops (connect_abort.cpp): fails when a stop holds
  // connects off, else clears the expected-disconnect mark and makes `abort` what a stop calls.
  pv::Status beginAttempt(Context::CancelFunc abort);
  void endAttempt();
  // Holds connects off and ends the attempt in progress; `forGood` for StopConnecting, else
  // until releaseAttempts (Disconnect, for its own duration).
  void holdAttempts(bool forGood);
  void releaseAttempts();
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
  // The receive batches the handler loops started, across connections (handler_queue.hpp).
  const std::shared_ptr<RunningBatches> runningBatches_ = std::make_shared<RunningBatches>();
  Event expectedDisconnect_;
  std::atomic<bool> forceAutoReconnect_{false};
  // The connect attempt in progress and what holds new ones off (connect_abort.cpp). A leaf lock:
  // taken with or without socketLock_, never held while waiting.
  std::mutex attemptMu_;
  Context::CancelFunc abortAttempt_;
  int attemptHolds_ = 0;
  bool attemptsStopped_ = false;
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
  // What the client keeps of a chunk (the event's record, the conversations from its blob).
  void storeHistorySync(const Context& ctx, const events::HistorySync& chunk);
  // The compressed blob of a notification: inline, or downloaded.
  pv::Result<std::shared_ptr<const HistoryBlob>> downloadHistoryBlob(const Context& ctx,
                                                                     const WAWebProtobufsE2E::HistorySyncNotification& notif);
  // The log line, then storage, in this task or in a new one.
  void receivedHistorySync(const Context& ctx, const std::shared_ptr<const events::HistorySync>& chunk,
                           bool synchronousStorage);
  std::mutex notifTypesMu_;  // leaf: notifTypes_
  std::map<std::string, NotificationTypeHandler> notifTypes_;
  Chan<queuedHistorySync> historySyncNotifications{32};
  std::atomic<bool> historySyncHandlerStarted{false};
  std::mutex historyPendingMu_;  // leaf: historyQueued_
  std::set<std::string> historyQueued_;  // keys of pending notifications queued in this process
  // Failed attempts that the pending store could not count, by key: they bound the retries of
  // this process when the store cannot.
  std::map<std::string, int> historyUncounted_;
  // pairing (pair.cpp, qrchan.cpp, pair_code.cpp, passkey.cpp)
  struct qrChannel;
  void pairingTask(const Context& ctx, const PairRequest& req);
  void replaceAdvSecret(pv::SecureBytes next);
  // A random ADV secret in place of the current one, and the rotation event naming both;
  // `withOld` sees the old secret under pairMu_ before it goes.
  std::shared_ptr<events::RotateADVSecret> freshAdvSecret(const std::function<void(pv::ByteView)>& withOld = {});
  // leaf: the device's ADV secret, the linking caches and the passkey handoff key
  mutable std::mutex pairMu_;
  std::shared_ptr<const phoneLinkingCache> phoneLinkingCache_;
  std::shared_ptr<const passkeyLinkingCache> passkeyLinkingCache_;
  std::optional<pv::SecureBytes> passkeyEncryptionKey_;
  pv::SecureBytes passkeyHandoffKey_;
  TimePoint passkeyHandoffTime_{};
  std::atomic<bool> passkeySkipHandoffUX_{false};
  // groups and privacy settings: the participant cache (groupCacheLock_ is held across a group
  // query for a sender that needs an uncached group) and the privacy-settings record, replaced
  // whole under its leaf lock.
  std::mutex groupCacheLock_;
  std::unordered_map<JID, GroupMetaRef, JIDHash> groupCache_;
  mutable std::mutex privacySettingsMu_;
  std::shared_ptr<const PrivacySettings> privacySettingsCache_;
  // --- receiving (recv_*.cpp, receipts.cpp, retry_*.cpp) ------------------------------------
  void installReceiving();
  void sendMessageReceipt(const Context& ctx, const MessageInfo& info, const Node& node);
  void decryptMessages(const Context& ctx, const MessageInfo& info, const NodeRef& node);
  bool handlePlaintextMessage(const Context& ctx, const MessageInfo& info, const Node& node);
  bool handleDecryptedMessage(const Context& ctx, const MessageInfo& info,
                              std::shared_ptr<WAWebProtobufsE2E::Message> msg, int64_t retryCount);
  void sendRetryReceipt(const Context& ctx, const Node& node, const MessageInfo& info, bool forceIncludeIdentity);
  void immediateRequestMessageFromPhone(const Context& ctx, const MessageInfo& info);
  void delayedRequestMessageFromPhone(const MessageInfo& info);
  void cancelDelayedRequestFromPhone(const MessageInfo& info);
  void tryHandleRetryReceipt(const Context& ctx, std::shared_ptr<const events::Receipt> receipt, const NodeRef& node);
  pv::Status handleRetryReceipt(const Context& ctx, const std::shared_ptr<const events::Receipt>& receipt, const Node& node);
  std::pair<std::string, bool> shouldRecreateSession(const Context& ctx, int64_t retryCount, const JID& jid);
  // False when the sessions could not be moved (they stay under the phone number).
  bool migrateSessionStore(const Context& ctx, const JID& pn, const JID& lid);
  void decryptMessageParts(const Context& ctx, const MessageInfo& info, const NodeRef& node);
  pv::Result<struct DecryptResult> decryptBotPart(const Context& ctx, const MessageInfo& info, const Node& child);
  void sweepBufferedHashes(const Context& ctx);

  std::atomic<uint32_t> sendActiveReceipts_{0};
  std::atomic<int64_t> lastDecryptedBufferClear_{0};  // clock ns since epoch; 0: never
  // A received message is known by its chat, its sender (with the device) and its id: any sender
  // may use any id, so an id alone would let one sender's failures use up another's retries, or
  // another's decryption cancel its request to the phone.
  using ReceivedMessageKey = std::tuple<std::string, std::string, std::string>;
  static ReceivedMessageKey receivedMessageKey(const MessageInfo& info);
  std::mutex messageRetriesLock_;                       // leaf
  RetryCounts<ReceivedMessageKey> messageRetries_{settings_.retryCountLifetime, settings_.retryCountCap};
  RetryPreKeys retryPreKeys_{settings_.retryPreKeyCap};
  std::shared_mutex pendingPhoneRerequestsLock_;        // leaf
  std::map<ReceivedMessageKey, Context::CancelFunc> pendingPhoneRerequests_;
  std::mutex incomingRetryRequestCounterLock_;          // leaf
  RetryCounts<std::pair<std::string, std::string>> incomingRetryRequestCounter_{settings_.retryCountLifetime,
                                                                              settings_.retryCountCap};
  std::mutex lastRetryStoreClearLock_;                  // leaf
  std::optional<TimePoint> lastRetryStoreClear_;
  pv::Result<RecentMessage> getMessageForRetry(const Context& ctx, const events::Receipt& receipt, const std::string& id);
  std::mutex sessionRecreateHistoryLock_;               // held across one session-store read
  std::map<std::string, TimePoint> sessionRecreateHistory_;
  // media
  // `maxBody`: the longest stored file the host may send (0: no limit).
  pv::Status downloadAndDecrypt(const Context& ctx, const std::string& url, pv::ByteView mediaKey, const MediaType& type,
                                pv::ByteView encFileHash, pv::ByteView fileHash, MediaSink& sink, uint64_t maxBody);
  std::vector<std::pair<std::string, std::string>> mediaRequestHeaders() const;
  std::mutex mediaConnLock_;
  std::shared_ptr<const MediaConn> mediaConnCache_;
  // names (names.cpp): the queue of name updates and whether a task is draining it
  void runNameUpdates();
  // What a stop does with the queue: stores it for at most nameFlushWait, then drops the rest
  // with a warning naming how many.
  void flushNameUpdates();
  std::mutex nameUpdatesMu_;
  std::deque<std::function<void()>> nameUpdates_;
  bool nameUpdatesRunning_ = false;
  size_t nameUpdatesWaiting_ = 0;  // callers waiting for room
  Signal nameUpdatesIdle_;         // fires when the queue is empty and no update runs, then replaced
  Signal nameUpdatesRoom_;         // fires when a full queue gives up an update, then replaced
  // process exit (client_exit.cpp): BackgroundEventCtx's cancel
  void joinAtExit();
  Context::CancelFunc stopBackground_;
  // every task the client starts (goJoined below), so Shutdown can wait for them
  TaskGroup tasks_;

 public:
  // What process exit does to every live client before it waits for joined work: cancels
  // BackgroundEventCtx and marks the connection's end as expected. The client stays usable for
  // nothing but teardown.
  void stopForExit();
  // Ends the client for good (StopConnecting, Disconnect, then stopForExit) and waits, for at most the settings'
  // shutdownWait, until every task it started has ended, so its owner may then release what those
  // tasks use (the logger, the database). True when none is left. Not from one of its own tasks.
  bool Shutdown();
  // True when `err` is what the client's own end does to work still in flight: a wait cancelled
  // or a connection missing or closed once Disconnect (or stopForExit) has run. Such a failure is the stop
  // the owner asked for and is logged at debug level; any other failure is logged as before.
  bool endedByOwnStop(const pv::Error& err) const;
  // `level` for a failure, or debug when endedByOwnStop(err).
  Logger::Level failureLevel(const pv::Error& err, Logger::Level level) const {
    return endedByOwnStop(err) ? Logger::Level::Debug : level;
  }
  // Starts a task of this client: joined work (task.hpp) that Shutdown waits for. Inside the
  // client's members this hides the free goJoined, so every task they start is counted.
  void goJoined(std::function<void()> fn) const { tasks_.go(std::move(fn)); }
  // The group itself, for loops that start the client's tasks from outside it (the handler queue).
  const TaskGroup& tasks() const { return tasks_; }
};

}  // namespace tandri
