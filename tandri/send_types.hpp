// Records and client state of the sending road: the options and result of one SendMessage, the
// per-user device cache that usync fills, the trusted-contact issue times, the ring of recent
// sent messages that retry receipts are answered from, and the seams through which group
// membership reaches the sender.
//
// Lock order on the sending road: SendState::messageSendLock, then userDevicesCacheLock, then the
// client's request-waiter lock (inside sendIQ). tcTokenSenderTSLock and recentMessagesLock are
// leaves; tcTokenDBPruneLock is only ever tried, never waited for.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/types/jid.hpp"
#include "tandri/types/message.hpp"
#include "tandri/types/user.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/context.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace WAWebProtobufsE2E {
class Message;
}

namespace tandri {

// Options of one SendMessage; at most one per call. Every field may keep its zero value.
struct SendRequestExtra {
  std::string ID;          // empty: GenerateMessageID
  JID InlineBotJID;        // must be a bot address when set
  bool Peer = false;       // a protocol message to the own account
  Duration Timeout{};      // 0: 75 s (ClientSettings::messageSendTimeout); negative: none
  std::string MediaHandle; // newsletters only: "media_id"
  std::shared_ptr<const MsgMetaInfo> Meta;
  std::shared_ptr<const std::vector<Node>> AdditionalNodes;
  bool CheckPermissions = false;
};

// Durations of the steps of one send; zero for steps that did not run.
struct MessageDebugTimings {
  Duration LIDFetch{}, Queue{}, Marshal{}, GetParticipants{}, GetDevices{}, GroupEncrypt{}, PeerEncrypt{}, Send{},
      Resp{}, Retry{};
};

// The result of one send, also returned beside an error with what was known by then.
struct SendResponse {
  TimePoint Timestamp{};  // "t" of the ack; zero when absent
  std::string ID;
  int64_t ServerID = 0;
  MessageDebugTimings DebugTimings;
  JID Sender;
  JID Chat;
};

// Extra stanza parts handed from SendMessage to the routes.
struct nodeExtraParams {
  std::optional<Node> botNode;
  std::optional<Node> metaNode;
  std::shared_ptr<const std::vector<Node>> additionalNodes;
  AddressingMode addressingMode;
  JID peerRecipientPN;
};

// Optional extras of one usync query.
struct UsyncQueryExtras {
  std::vector<tandri::BotListInfo> BotListInfo;
  bool IncludePrivacyToken = false;
};

// One user's cached device list: the devices in server order and the hash of that list (for
// Messenger users the server's "dhash").
struct deviceCache {
  std::vector<JID> devices;
  std::string dhash;
};

// What group sending needs of a group's cached data. The group cache fills it; `canSend` (absent:
// always allowed) answers CheckPermissions.
struct groupSendData {
  std::vector<JID> members;
  AddressingMode addressingMode;
  bool communityAnnouncementGroup = false;
  std::function<bool(const JID& sender, const WAWebProtobufsE2E::Message& msg)> canSend;
};

// One remembered outgoing message, for answering a retry receipt.
struct recentMessageEntry {
  JID to;
  std::string id;
  std::shared_ptr<const WAWebProtobufsE2E::Message> wa;
  std::vector<JID> recipients;  // group members at send time; empty for one-to-one chats
};

// The client state owned by the sending road (one per Client).
struct SendState {
  std::mutex messageSendLock;

  std::mutex userDevicesCacheLock;
  std::unordered_map<JID, deviceCache, JIDHash> userDevicesCache;

  std::mutex tcTokenSenderTSLock;
  std::unordered_map<JID, TimePoint, JIDHash> tcTokenSenderTS;
  TimePoint lastTCTokenSenderTSCleanup{};
  // Taken by compare-exchange and released by the prune task that ends (a mutex may not be
  // released by another thread); lastTCTokenDBPrune is touched only while it is held.
  std::atomic<bool> tcTokenDBPruneLock{false};
  TimePoint lastTCTokenDBPrune{};

  static constexpr size_t recentMessagesSize = 256;
  std::mutex recentMessagesLock;
  std::deque<recentMessageEntry> recentMessages;

  // Seams filled by the part that owns group membership. Empty: groups fail with
  // ErrGroupNotFound.
  std::function<pv::Result<groupSendData>(const Context&, const JID& group)> getCachedGroupData;
  std::function<void(const JID& group)> dropCachedGroupData;
  // The plaintext for a bot's devices (the WASA envelope). Empty: sends to the bot fail.
  std::function<pv::Result<pv::Bytes>(const Context&, const JID& bot, const std::string& id,
                                      const WAWebProtobufsE2E::Message& msg)>
      encryptWASAMessage;
};

}  // namespace tandri
