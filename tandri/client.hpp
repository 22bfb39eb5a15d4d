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
//      groupCacheLock_   (held across the group query of getCachedGroupData, before the send
//                         lock is taken; takes only leaf locks under it)
//   4. leaf locks, never held while waiting: responseWaitersLock_, unifiedSessionLock_,
//      handlersMu_, miscMu_, keepAliveIDMu_, privacySettingsMu_.
// Nothing waits on the network while holding a leaf lock. Node and event handlers run without
// any client lock held except the event handlers' read side during dispatch.
//
// Durations come from ClientSettings and every wait runs on the injected Clock.
#pragma once

#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/client_settings.hpp"
#include "tandri/errors.hpp"
#include "tandri/groups.hpp"
#include "tandri/recv_types.hpp"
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

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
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

  // The text form of a node for the node logs: byte contents are never printed.
  static std::string logText(const Node& node);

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
  void handleHistoricalPushNames(const Context& ctx, const std::vector<WAWebProtobufsHistorySync::Pushname>& names);
  // --- receiving: message stanzas, decryption, receipts and retries (recv_*.cpp, receipts.cpp,
  // retry_*.cpp) ------------------------------------------------------------------------------
  ReceivingHooks RecvHooks;
  // May veto the resend for a retry receipt (false: nothing is sent).
  std::function<bool(const events::Receipt&, const std::string& messageID, int64_t retryCount,
                     const WAWebProtobufsE2E::Message* msg)>
      PreRetryCallback;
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
  // Cancels every delayed re-request of a message from the phone (Disconnect).
  void clearDelayedMessageRequests();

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

  // groups and privacy settings: the participant cache (groupCacheLock_ is held across a group
  // query for a sender that needs an uncached group) and the privacy-settings record, replaced
  // whole under its leaf lock.
  std::mutex groupCacheLock_;
  std::unordered_map<JID, GroupMetaRef, JIDHash> groupCache_;
  mutable std::mutex privacySettingsMu_;
  std::shared_ptr<const PrivacySettings> privacySettingsCache_;
  // --- receiving (recv_*.cpp, receipts.cpp, retry_*.cpp) ------------------------------------
  friend struct RecvAccess;
  void installReceiving();
  using AckDone = std::function<void(bool handlerFailed)>;
  AckDone maybeDeferredAck(const Context& ctx, const NodeRef& node);
  void backgroundIfAsyncAck(std::function<void()> fn);
  void sendMessageReceipt(const Context& ctx, const MessageInfo& info, const Node& node);
  void decryptMessages(const Context& ctx, const MessageInfo& info, const NodeRef& node);
  bool handlePlaintextMessage(const Context& ctx, const MessageInfo& info, const Node& node);
  bool handleDecryptedMessage(const Context& ctx, const MessageInfo& info,
                              std::shared_ptr<WAWebProtobufsE2E::Message> msg, int64_t retryCount);
  void sendRetryReceipt(const Context& ctx, const Node& node, const MessageInfo& info, bool forceIncludeIdentity);
  void immediateRequestMessageFromPhone(const Context& ctx, const MessageInfo& info);
  void delayedRequestMessageFromPhone(const MessageInfo& info);
  void cancelDelayedRequestFromPhone(const std::string& msgID);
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
  std::mutex messageRetriesLock_;                       // leaf
  std::map<std::string, int> messageRetries_;
  std::shared_mutex pendingPhoneRerequestsLock_;        // leaf
  std::map<std::string, Context::CancelFunc> pendingPhoneRerequests_;
  std::mutex incomingRetryRequestCounterLock_;          // leaf
  std::map<std::pair<std::string, std::string>, int> incomingRetryRequestCounter_;
  std::mutex sessionRecreateHistoryLock_;               // held across one session-store read
  std::map<std::string, TimePoint> sessionRecreateHistory_;
};

}  // namespace tandri
