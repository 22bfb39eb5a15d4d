// Values and seams of the receiving road: acknowledgement error codes, the named errors that
// decide a stanza's answer, the sent message that a retry receipt asks for again, and the
// functions through which the receiving road reaches the sending, history and app-state parts.
#pragma once

#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/types/events/events.hpp"
#include "tandri/util/context.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace WAWebProtobufsE2E {
class Message;
class HistorySyncNotification;
class AppStateSyncKeyShare;
}  // namespace WAWebProtobufsE2E
namespace WAMsgApplication {
class MessageApplication;
}

namespace tandri {

struct PreKeyBundle;

// Error codes of an "ack" (0: a plain acknowledgement).
inline constexpr int NackParsingError = 487;
inline constexpr int NackUnrecognizedStanza = 488;
inline constexpr int NackUnrecognizedStanzaClass = 489;
inline constexpr int NackUnrecognizedStanzaType = 490;
inline constexpr int NackInvalidProtobuf = 491;
inline constexpr int NackInvalidHostedCompanionStanza = 493;
inline constexpr int NackMissingMessageSecret = 495;
inline constexpr int NackSignalErrorOldCounter = 496;
inline constexpr int NackMessageDeletedOnPeer = 499;
inline constexpr int NackUnhandledError = 500;
inline constexpr int NackUnsupportedAdminRevoke = 550;
inline constexpr int NackUnsupportedLIDGroup = 551;
inline constexpr int NackDBOperationFailed = 552;

// Kinds of Signal-library failures that decide the answer to a stanza (matched with pv::is).
extern const pv::Error ErrSignalOldCounter;         // "message with old counter"
extern const pv::Error ErrSignalNoSenderKey;        // "no sender key"
extern const pv::Error ErrSignalUntrustedIdentity;  // "untrusted identity"
// A store callback failed inside the library (the database, not the ciphertext): the stanza is
// left unanswered so that it comes again.
extern const pv::Error ErrSignalStore;              // "signal store failure"

// A message this client sent, as a retry receipt asks for it again.
struct RecentMessage {
  std::shared_ptr<const WAWebProtobufsE2E::Message> wa;
  std::shared_ptr<const WAMsgApplication::MessageApplication> fb;
  // The users (no agent, no device) the message went to: the chat's members at send time, the
  // own user included. Empty: not known; a one-to-one chat then counts its peer and the own user.
  std::vector<JID> recipients;
  bool found() const { return wa || fb; }
};

// One resend for a retry receipt, everything decided but the encryption and the stanza.
struct RetryResend {
  std::shared_ptr<const events::Receipt> receipt;
  NodeRef receiptNode;          // the retry receipt as received
  std::string messageID;
  int64_t retryCount = 0;
  TimePoint timestamp{};        // the "t" of the "retry" child
  JID target;                   // the requesting device (its LID once sessions were moved there)
  RecentMessage message;        // wa already wrapped (device-sent or with the sender key) as resent
  std::shared_ptr<const PreKeyBundle> bundle;  // fresh keys for a new session, or null
  // An application (Messenger-mode) message is not wrapped: its transport envelope carries the
  // additions instead. The stanza's type and the encrypted part's media type come from its
  // consumer message ("text" and none without one); a group's resend carries the own sender
  // key's distribution when one could be made; one to another own device names the chat in a
  // device-sent record.
  std::string fbType = "text";
  std::string fbMediaType;
  std::optional<pv::Bytes> senderKeyDistribution;
  bool deviceSent = false;
};

// What the receiving road needs of the parts that other areas build. An empty function: the
// road does without it (logged), never fails a stanza because of it.
struct ReceivingHooks {
  // The ring of recently sent messages (sending road): the message sent to `chat` with `id`.
  std::function<RecentMessage(const JID& chat, const std::string& id)> getRecentMessage;
  // Encrypts the message again for the requesting device and sends it (sending road).
  std::function<pv::Status(const Context&, const RetryResend&)> resendForRetry;
  // Asks the user's phone to resend a message this device could not decrypt: SendPeerMessage of
  // BuildUnavailableMessageRequest(chat, sender, id) (sending road).
  std::function<pv::Status(const Context&, const JID& chat, const JID& sender, const std::string& id)> requestFromPhone;
  // App-state keys shared by another own device, after they were stored (app-state fetch);
  // `onlyIfNotSynced` is false when one of them had been requested.
  std::function<void(const Context&, bool onlyIfNotSynced)> appStateKeysStored;
  // A message's "notify" push name (not empty, not "-") and its verified business name (the
  // info's VerifiedName, whose details name a business): the name updates of the contacts code
  // (updatePushName, updateBusinessName), run one at a time in the order their stanzas committed
  // (Client::queueNameUpdate), each with its own copy of the info.
  std::function<void(const Context&, const MessageInfo& info, const std::string& pushName)> pushNameSeen;
  std::function<void(const Context&, const MessageInfo& info, const std::string& businessName)> verifiedNameSeen;
  // The user's read-receipt privacy setting ("all", "none", ...; empty when it could not be
  // read) from the privacy-settings code: "none" makes MarkRead's "read" a "read-self".
  std::function<std::string(const Context&)> readReceiptsPrivacy;
};

}  // namespace tandri
