// Records of one message as the protocol layers see it: where it lives and who sent it
// (MessageSource), its metadata (MessageInfo with bot, meta and device-sent parts), a business's
// verified name, and the text kinds of messages, receipts and typing notices.
#pragma once

#include "tandri/types/jid.hpp"
#include "tandri/types/textkind.hpp"
#include "tandri/util/clock.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace WAWebProtobufsVnameCert {
class VerifiedNameCertificate;
class VerifiedNameCertificate_Details;
}  // namespace WAWebProtobufsVnameCert

namespace tandri {

using AddressingMode = TextKind<struct AddressingModeTag>;
inline const AddressingMode AddressingModePN{"pn"};
inline const AddressingMode AddressingModeLID{"lid"};

// The "edit" attribute of a message stanza.
using EditAttribute = TextKind<struct EditAttributeTag>;
inline const EditAttribute EditAttributeEmpty{""};
inline const EditAttribute EditAttributeMessageEdit{"1"};
inline const EditAttribute EditAttributePinInChat{"2"};
inline const EditAttribute EditAttributeAdminEdit{"3"};  // an edit in a channel
inline const EditAttribute EditAttributeSenderRevoke{"7"};
inline const EditAttribute EditAttributeAdminRevoke{"8"};

using BotEditType = TextKind<struct BotEditTypeTag>;
inline const BotEditType EditTypeInner{"inner"};
inline const BotEditType EditTypeLast{"last"};
inline const BotEditType EditTypeFull{"full"};

using ReceiptType = TextKind<struct ReceiptTypeTag>;
inline const ReceiptType ReceiptTypeDelivered{""};
inline const ReceiptType ReceiptTypeRead{"read"};
inline const ReceiptType ReceiptTypeReadSelf{"read-self"};
inline const ReceiptType ReceiptTypePlayed{"played"};
inline const ReceiptType ReceiptTypePlayedSelf{"played-self"};
inline const ReceiptType ReceiptTypeSender{"sender"};
inline const ReceiptType ReceiptTypeRetry{"retry"};
inline const ReceiptType ReceiptTypeInactive{"inactive"};
inline const ReceiptType ReceiptTypePeerMsg{"peer_msg"};
inline const ReceiptType ReceiptTypeHistorySync{"hist_sync"};
inline const ReceiptType ReceiptTypeServerError{"server-error"};
// The debug form: "types.ReceiptTypeRead" for the four named values, else
// "types.ReceiptType(\"...\")" with the value quoted.
std::string GoString(const ReceiptType& t);

using ChatPresence = TextKind<struct ChatPresenceTag>;
inline const ChatPresence ChatPresenceComposing{"composing"};
inline const ChatPresence ChatPresencePaused{"paused"};

using ChatPresenceMedia = TextKind<struct ChatPresenceMediaTag>;
inline const ChatPresenceMedia ChatPresenceMediaText{""};
inline const ChatPresenceMedia ChatPresenceMediaAudio{"audio"};

struct BroadcastRecipient {
  JID LID;
  JID PN;
  bool operator==(const BroadcastRecipient&) const = default;
};

struct MessageSource {
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  tandri::AddressingMode AddressingMode;
  JID SenderAlt;
  JID RecipientAlt;
  JID BroadcastListOwner;
  std::vector<BroadcastRecipient> BroadcastRecipients;

  // The chat alone when sender and chat are equal, else "sender in chat".
  std::string SourceString() const;
};

struct MsgBotInfo {
  BotEditType EditType;
  std::string EditTargetID;
  TimePoint EditSenderTimestampMS{};
  std::string ClientThreadID;
};

struct MsgMetaInfo {
  std::string TargetID;
  JID TargetSender;
  JID TargetChat;
  std::optional<bool> DeprecatedLIDSession;
  std::string ThreadMessageID;
  JID ThreadMessageSenderJID;
};

struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;
};

struct VerifiedName {
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate> Certificate;
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate_Details> Details;
  std::string VerifiedLevel;
  int64_t Version = 0;
  int64_t HostStorage = 0;
  int64_t ActualActors = 0;
  TimePoint PrivacyModeTS{};
};

// MessageSource's fields are reachable directly on the info.
struct MessageInfo : MessageSource {
  std::string ID;
  int64_t ServerID = 0;
  std::string Type;
  std::string PushName;
  TimePoint Timestamp{};
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  EditAttribute Edit;
  tandri::MsgBotInfo MsgBotInfo;
  tandri::MsgMetaInfo MsgMetaInfo;
  std::string StanzaTag;
  std::shared_ptr<const tandri::VerifiedName> VerifiedName;
  std::shared_ptr<const tandri::DeviceSentMeta> DeviceSentMeta;
};

}  // namespace tandri
